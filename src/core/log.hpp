#pragma once
// Structured logging: events with a level, a target, a message and named fields, recorded
// inside spans that follow the work of one connection. One process-wide subscriber decides
// what is enabled and where the lines go; it is installed once and never replaced, so a host
// that installed its own keeps it.
//
// Call sites cache their verdict: a disabled event costs one relaxed atomic load and a
// comparison, and its fields are never evaluated.
//
//   OXBROW_INFO("oxbrow_runtime::supervisor", "listener started", {"listener", name}, {"port", port});
//   auto span = OXBROW_SPAN(Level::info, "oxbrow_runtime::supervisor", "conn", {"id", id});
//
// Field values that refer to temporaries stay valid for the whole logging statement only.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/result.hpp"
#include "core/secret_string.hpp"

namespace oxbrow::core::log {

// Ordered from least to most verbose; an event is enabled when its level is at most the level
// its target is filtered at. `off` is only a filter level.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "error", "warn", "info", "debug", "trace", "off".
std::string_view level_name(Level level) noexcept;
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "OFF".
std::string_view level_label(Level level) noexcept;
// Accepts the names above in any letter case.
std::optional<Level> parse_level(std::string_view text) noexcept;

enum class Format : std::uint8_t { text, json };
// "text" or "json".
std::optional<Format> parse_format(std::string_view text) noexcept;

// The environment variable a log filter can be given in.
inline constexpr const char* kFilterEnvVar = "OXBROW_LOG";

// ---------------------------------------------------------------------------------------------
// Fields

namespace detail {
template <class T>
concept HasMemberToString = requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasAdlToString = requires(const T& v) {
  { to_string(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
}  // namespace detail

// A field's value. Text is held as a view when the source outlives the statement (strings,
// literals) and owned when it had to be rendered.
class FieldValue {
 public:
  using Storage = std::variant<bool, std::int64_t, std::uint64_t, double, std::string_view, std::string>;

  FieldValue() : v_(std::string_view{}) {}

  template <class T>
  FieldValue(const T& value) : v_(convert(value)) {}  // NOLINT: implicit by design

  const Storage& storage() const noexcept { return v_; }
  // The value as shown in text output (strings unquoted).
  std::string display() const;
  // A copy that owns its text, for values kept beyond the statement.
  FieldValue to_owned() const;

  friend bool operator==(const FieldValue&, const FieldValue&) = default;

 private:
  template <class T>
  static Storage convert(const T& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, FieldValue>) {
      return value.v_;
    } else if constexpr (std::is_same_v<D, SecretString>) {
      return std::string_view("****");
    } else if constexpr (std::is_same_v<D, bool>) {
      return value;
    } else if constexpr (std::is_same_v<D, char>) {
      return std::string(1, value);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return static_cast<std::int64_t>(value);
    } else if constexpr (std::is_integral_v<D>) {
      return static_cast<std::uint64_t>(value);
    } else if constexpr (std::is_floating_point_v<D>) {
      return static_cast<double>(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string_view(value);
    } else if constexpr (detail::HasMemberToString<D>) {
      return std::string(value.to_string());
    } else if constexpr (detail::HasAdlToString<D>) {
      return std::string(to_string(value));
    } else if constexpr (fmt::is_formattable<D>::value) {
      return fmt::format("{}", value);
    } else {
      static_assert(detail::Streamable<D>, "a log field needs a text form");
      std::ostringstream os;
      os << value;
      return std::move(os).str();
    }
  }

  Storage v_;
};

struct Field {
  template <class T>
  Field(std::string_view field_name, const T& field_value) : name(field_name), value(field_value) {}

  std::string_view name;
  FieldValue value;
};

// A field that owns its name and value.
struct OwnedField {
  std::string name;
  FieldValue value;
  friend bool operator==(const OwnedField&, const OwnedField&) = default;
};

// ---------------------------------------------------------------------------------------------
// Spans

// One open span. Its parent is the span that was current where it was opened.
struct SpanNode : std::enable_shared_from_this<SpanNode> {
  Level level = Level::info;
  std::string target;
  std::string name;
  std::vector<OwnedField> fields;
  std::shared_ptr<const SpanNode> parent;
};

class SpanGuard;

// A handle on an open span; a default or disabled span is a no-op. The span closes when its
// last handle (and every task running in it) is gone.
class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<const SpanNode> node) : node_(std::move(node)) {}

  bool enabled() const noexcept { return node_ != nullptr; }
  const std::shared_ptr<const SpanNode>& node() const noexcept { return node_; }

  // Makes this span current on this thread until the guard ends. For synchronous scopes only:
  // code that suspends runs in a span through `in_span` / `span_executor` (core/log/span_executor.hpp).
  [[nodiscard]] SpanGuard enter() const;

  // The span current on this thread (the running task's, inside a span executor).
  static Span current();

 private:
  std::shared_ptr<const SpanNode> node_;
};

class SpanGuard {
 public:
  explicit SpanGuard(std::shared_ptr<const SpanNode> node) noexcept;
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  std::shared_ptr<const SpanNode> node_;
  const SpanNode* previous_;
};

namespace detail {
// The span current on this thread; set by span guards and span executors.
const SpanNode* current_span() noexcept;
void set_current_span(const SpanNode* node) noexcept;
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Filters

struct DirectiveError {
  std::string directive;
  std::string message;
  std::string to_string() const;  // "invalid filter directive `x`: message"
};

// One filter directive: a target prefix (empty for every target) and the level it allows.
struct Directive {
  std::string target;
  Level level = Level::trace;
  friend bool operator==(const Directive&, const Directive&) = default;
};

// Environment-filter directives, comma separated: "info", "oxbrow_core::relay=debug",
// "oxbrow_server" (a target alone allows everything from it), "off". The directive with the
// longest target that is a prefix of the event's target decides; a filter without directives
// allows errors only.
class Filter {
 public:
  Filter() = default;
  static Filter at_level(Level level);

  // Every directive must parse.
  static Result<Filter, DirectiveError> parse(std::string_view text);

  struct Lenient;
  // Skips empty pieces and invalid directives, reporting each one skipped.
  static Lenient parse_lenient(std::string_view text);

  // The filter in the environment variable, if it is set, valid UTF-8 and every directive parses.
  static std::optional<Filter> from_env(const char* variable = kFilterEnvVar);

  static Result<Directive, DirectiveError> parse_directive(std::string_view text);

  // The most verbose level enabled for a target (`off` when none).
  Level level_for(std::string_view target) const noexcept;
  bool enabled(Level level, std::string_view target) const noexcept {
    return level != Level::off && level <= level_for(target);
  }
  // The most verbose level any target can reach.
  Level max_level() const noexcept;

  void add(Directive directive);
  const std::vector<Directive>& directives() const noexcept { return directives_; }
  std::string to_string() const;

 private:
  std::vector<Directive> directives_;  // sorted: longest target first
};

struct Filter::Lenient {
  Filter filter;
  std::vector<DirectiveError> ignored;
};

// ---------------------------------------------------------------------------------------------
// Events and subscribers

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const SpanNode* span;  // the innermost current span, or null
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The most verbose level enabled for a target. Asked once per call site and filter change.
  virtual Level level_for(std::string_view target) const = 0;
  // The most verbose level any target can reach; checked first for targets known only at
  // run time.
  virtual Level max_level() const { return Level::trace; }
  // Called on the logging thread for every enabled event; must be thread-safe.
  virtual void on_event(const Event& event) = 0;
  // Called when an enabled span is opened (whether or not it is ever entered).
  virtual void on_span_open(const SpanNode&) {}
};

enum class Stream : std::uint8_t { stdout_stream, stderr_stream };

struct OutputOptions {
  Format format = Format::text;
  Stream stream = Stream::stderr_stream;
  bool ansi = false;        // colour the level in text lines
  bool timestamps = true;   // RFC 3339 UTC, microseconds
};

// Lines in text or JSON, written through spdlog to standard output or standard error.
std::shared_ptr<Subscriber> make_fmt_subscriber(Filter filter, OutputOptions options);

// Installs the process-wide subscriber. Returns false, leaving the first one in place, when
// one is already installed.
bool try_init(std::shared_ptr<Subscriber> subscriber);
bool try_init(Filter filter, OutputOptions options);
bool initialized() noexcept;

// True unless NO_COLOR is set to a non-empty value.
bool colour_allowed_by_env() noexcept;

// For events whose target is only known at run time; macros are cheaper.
bool enabled(Level level, std::string_view target) noexcept;
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});

// Formatting shared by the subscribers and the capture sink.
struct LineOptions {
  bool ansi = false;
  bool timestamps = true;
};
std::string format_text(const Event& event, LineOptions options);
std::string format_json(const Event& event, LineOptions options);

// ---------------------------------------------------------------------------------------------
// Capture, for tests

struct CapturedSpan {
  std::string name;
  std::string target;
  Level level;
  std::vector<OwnedField> fields;
  std::optional<std::string> field(std::string_view name) const;
};

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<OwnedField> fields;
  std::vector<CapturedSpan> spans;  // outermost first
  std::string text;                 // the text line, without timestamp and colour
  std::string json;                 // the JSON line, without timestamp

  // A field's display form, if present.
  std::optional<std::string> field(std::string_view name) const;
  // A field of the innermost span called `span_name` that carries it.
  std::optional<std::string> span_field(std::string_view span_name, std::string_view name) const;
  bool in_span(std::string_view span_name) const;
};

// A subscriber that keeps every event it is given.
class CaptureSink : public Subscriber {
 public:
  explicit CaptureSink(Filter filter = Filter::at_level(Level::trace)) : filter_(std::move(filter)) {}
  Level level_for(std::string_view target) const override { return filter_.level_for(target); }
  Level max_level() const override { return filter_.max_level(); }
  void on_event(const Event& event) override;
  void on_span_open(const SpanNode& span) override;

  std::vector<CapturedEvent> events() const;
  // Every span opened, in opening order.
  std::vector<CapturedSpan> spans() const;
  std::vector<std::string> text_lines() const;
  std::vector<std::string> json_lines() const;
  // Events whose message equals `message`.
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  void clear();

 private:
  Filter filter_;
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
  std::vector<CapturedSpan> spans_;
};

// Sends every event of the process to a capture sink while it lives, ahead of the installed
// subscriber (which stays installed). A nested capture takes over until it ends.
class ScopedCapture {
 public:
  explicit ScopedCapture(Filter filter = Filter::at_level(Level::trace));
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() noexcept { return *sink_; }
  std::vector<CapturedEvent> events() const { return sink_->events(); }
  std::vector<CapturedSpan> spans() const { return sink_->spans(); }
  std::vector<std::string> text_lines() const { return sink_->text_lines(); }
  std::vector<std::string> json_lines() const { return sink_->json_lines(); }
  std::vector<CapturedEvent> with_message(std::string_view m) const { return sink_->with_message(m); }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Subscriber> previous_;
};

// ---------------------------------------------------------------------------------------------
// Call sites (used by the macros)

namespace detail {

inline constexpr std::uint8_t kUnregistered = 0xff;

class CallSite {
 public:
  constexpr explicit CallSite(std::string_view target) noexcept : target_(target) {}

  bool enabled(Level level) noexcept {
    const std::uint8_t interest = interest_.load(std::memory_order_relaxed);
    if (static_cast<std::uint8_t>(level) > interest) return false;
    if (interest != kUnregistered) return true;
    return static_cast<std::uint8_t>(level) <= register_site();
  }

  std::string_view target() const noexcept { return target_; }
  void set_interest(Level level) noexcept {
    interest_.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
  }

 private:
  std::uint8_t register_site() noexcept;

  std::string_view target_;
  std::atomic<std::uint8_t> interest_{kUnregistered};
};

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields);
Span open_span(Level level, std::string_view target, std::string_view name,
               std::initializer_list<Field> fields);

}  // namespace detail
}  // namespace oxbrow::core::log

// `level` is a `Level`; `target` must be a constant expression.
#define OXBROW_LOG(level_, target_, message_, ...)                                              \
  do {                                                                                       \
    static constinit ::oxbrow::core::log::detail::CallSite oxbrow_log_site_{target_};        \
    if (oxbrow_log_site_.enabled(level_)) {                                                   \
      ::oxbrow::core::log::detail::dispatch((level_), oxbrow_log_site_.target(), (message_),   \
                                            {__VA_ARGS__});                                  \
    }                                                                                        \
  } while (false)

#define OXBROW_ERROR(target, message, ...) \
  OXBROW_LOG(::oxbrow::core::log::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define OXBROW_WARN(target, message, ...) \
  OXBROW_LOG(::oxbrow::core::log::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define OXBROW_INFO(target, message, ...) \
  OXBROW_LOG(::oxbrow::core::log::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define OXBROW_DEBUG(target, message, ...) \
  OXBROW_LOG(::oxbrow::core::log::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define OXBROW_TRACE(target, message, ...) \
  OXBROW_LOG(::oxbrow::core::log::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)

// Opens a span (an expression of type `Span`); a disabled span evaluates no field.
#define OXBROW_SPAN(level_, target_, name_, ...)                                                \
  ([&]() -> ::oxbrow::core::log::Span {                                                      \
    static constinit ::oxbrow::core::log::detail::CallSite oxbrow_span_site_{target_};       \
    if (!oxbrow_span_site_.enabled(level_)) return {};                                        \
    return ::oxbrow::core::log::detail::open_span((level_), oxbrow_span_site_.target(), (name_), \
                                                  {__VA_ARGS__});                            \
  }())
