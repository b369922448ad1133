/*
 * Renders log events as text or JSON lines and decides, per target and level, which events reach a
 * subscriber. One process-wide dispatcher holds the installed subscriber, an optional override for
 * captures and the registered call sites. Any change of the subscriber in charge happens under its
 * mutex and refreshes the cached levels. An event passes its call site's cached level, or the
 * check in `enabled`, then goes to the active subscriber without taking the mutex. Spans form a
 * parent chain starting at a thread-local pointer, and the renderers walk it to print the
 * outermost span first.
 */
#include "core/log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/encoding.hpp"

namespace oxbrow::core::log {
namespace {

// Both tables are indexed by the numeric value of `Level`, and `parse_level` turns an index back
// into a level, so their order must match the enum.
constexpr std::string_view kLevelNames[] = {"off", "error", "warn", "info", "debug", "trace"};
constexpr std::string_view kLevelLabels[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

// Folds ASCII letters only, so the result doesn't depend on the process locale.
bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) noexcept {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Storage for process-wide state that must outlive every static destructor: threads may still
// log while the process exits.
template <class T>
class Immortal {
 public:
  // Placement new into raw bytes means no destructor of T is ever run: the wrapper itself is
  // trivially destructible.
  Immortal() { ::new (static_cast<void*>(storage_)) T(); }
  // The storage is declared as bytes, so `std::launder` is needed to get a valid pointer to the T
  // created in it.
  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

struct Dispatcher {
  std::mutex mutex;  // guards sites, global and override_sub
  // Raw pointers that are never removed, so a registered call site must live until the process
  // ends; the macros make theirs static.
  std::vector<detail::CallSite*> sites;
  std::shared_ptr<Subscriber> global;
  std::shared_ptr<Subscriber> override_sub;
  // The subscriber in charge, readable without the mutex. A reader gets its own shared_ptr, which
  // keeps the subscriber alive through a call even if it is replaced meanwhile.
  std::atomic<std::shared_ptr<Subscriber>> active;
  // Copy of the active subscriber's `max_level`, letting `enabled` reject an event without
  // touching the shared_ptr.
  std::atomic<std::uint8_t> max_level{0};

  // Runs subscriber code with the mutex held, as `rebuild_locked` does. A subscriber's `level_for`
  // and `max_level` must therefore not call anything that locks the dispatcher, because the mutex
  // is not recursive.
  Level level_for_locked(std::string_view target) const {
    const auto& sub = override_sub ? override_sub : global;
    return sub ? sub->level_for(target) : Level::off;
  }

  // Called with the mutex held whenever the subscriber in charge changes.
  void rebuild_locked() {
    auto sub = override_sub ? override_sub : global;
    // Sites cache their level, so each one has to be refreshed here; otherwise it would go on
    // using the previous subscriber's filter.
    for (auto* site : sites) site->set_interest(sub ? sub->level_for(site->target()) : Level::off);
    max_level.store(static_cast<std::uint8_t>(sub ? sub->max_level() : Level::off),
                    std::memory_order_relaxed);
    active.store(std::move(sub));
  }
};

Dispatcher& dispatcher() {
  // The function-local static is built on first use and is thread-safe, so logging also works from
  // static initialisers in other translation units.
  static Immortal<Dispatcher> instance;
  return instance.get();
}

// Non-owning. Whoever sets it must keep the node alive while it is current; `SpanGuard` does so by
// holding a shared_ptr to it.
thread_local const SpanNode* t_current_span = nullptr;

// ---- text rendering ----

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and count as a control character. Bytes from 0x80 up pass through unchanged, while 0x1b
        // is written as the four characters `\x1b`.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

// Empty text is quoted so that `key=""` stays visible as a value. Spaces, quotes, equals signs and
// control characters would blur where a value ends.
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  return std::any_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// Only text can need quoting; numbers and booleans go out in display form. For example, `a "b"`
// becomes `"a \"b\""`, while `abc` stays bare.
void append_value(std::string& out, const FieldValue& value) {
  const auto& v = value.storage();
  std::string_view text;
  if (const auto* sv = std::get_if<std::string_view>(&v)) {
    text = *sv;
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    text = *s;
  } else {
    out += value.display();
    return;
  }
  if (!needs_quotes(text)) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    append_escaped(out, std::string_view(&c, 1));
  }
  out += '"';
}

// Works for both `Field` and `OwnedField`. Pass `leading_space` as true when text already precedes
// the fields, as after a message, and false right after an opening brace.
template <class Fields>
void append_fields(std::string& out, const Fields& fields, bool leading_space) {
  bool first = !leading_space;
  for (const auto& f : fields) {
    if (!first) out += ' ';
    first = false;
    out += f.name;
    out += '=';
    append_value(out, f.value);
  }
}

std::vector<const SpanNode*> span_chain(const SpanNode* innermost) {
  std::vector<const SpanNode*> chain;
  for (const SpanNode* s = innermost; s != nullptr; s = s->parent.get()) chain.push_back(s);
  // The walk goes from the innermost span to its ancestors, so the list is reversed to put the
  // outermost first. The pointers are borrowed and stay valid only while the innermost node lives.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::string timestamp_now() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Whole seconds feed the calendar fields and the remainder becomes the fraction: 1500000
  // microseconds give second 1 and `.500000`.
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // `tm_year` counts from 1900 and `tm_mon` from 0, hence the two offsets.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000);
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
    case Level::off: break;
  }
  return "";
}

// ---- JSON rendering ----

nlohmann::ordered_json json_value(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          return std::string(v);
        } else {
          return v;
        }
      },
      value.storage());
}

template <class Fields>
void put_fields(nlohmann::ordered_json& object, const Fields& fields) {
  // Assigning by key means a repeated field name keeps its first position but takes the last
  // value.
  for (const auto& f : fields) object[std::string(f.name)] = json_value(f.value);
}

nlohmann::ordered_json json_span(const SpanNode& span) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["name"] = span.name;
  put_fields(object, span.fields);
  return object;
}

// ---- subscribers ----

class FmtSubscriber : public Subscriber {
 public:
  FmtSubscriber(Filter filter, OutputOptions options)
      : filter_(std::move(filter)), options_(options) {
    spdlog::sink_ptr sink;
    if (options.stream == Stream::stdout_stream) {
      sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    } else {
      sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    }
    // The line arrives fully rendered, so spdlog must add no prefix of its own.
    sink->set_pattern("%v");
    logger_ = std::make_shared<spdlog::logger>("oxbrow", std::move(sink));
    // Filtering has already happened before `on_event`, so the logger accepts everything, and
    // flushing from trace upwards writes out each line at once.
    logger_->set_level(spdlog::level::trace);
    logger_->flush_on(spdlog::level::trace);
  }

  Level level_for(std::string_view target) const override { return filter_.level_for(target); }
  Level max_level() const override { return filter_.max_level(); }

  void on_event(const Event& event) override {
    const LineOptions line{options_.ansi, options_.timestamps};
    const std::string text =
        options_.format == Format::json ? format_json(event, line) : format_text(event, line);
    // The info level is a fixed carrier and doesn't reflect the event's level, which is already in
    // the text. The string view overload takes the line as it is, so braces in a message are not
    // read as format placeholders.
    logger_->log(spdlog::level::info, spdlog::string_view_t(text.data(), text.size()));
  }

 private:
  Filter filter_;
  OutputOptions options_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Returns the override it replaces.
std::shared_ptr<Subscriber> set_override(std::shared_ptr<Subscriber> sub) {
  auto& d = dispatcher();
  std::lock_guard lock(d.mutex);
  std::swap(d.override_sub, sub);
  d.rebuild_locked();
  return sub;
}

// Copies names and text values, since an event's fields may be views into temporaries of the
// logging statement.
std::vector<OwnedField> own_fields(std::span<const Field> fields) {
  std::vector<OwnedField> owned;
  owned.reserve(fields.size());
  for (const auto& f : fields) owned.push_back(OwnedField{std::string(f.name), f.value.to_owned()});
  return owned;
}

// With duplicate names the first field wins.
std::optional<std::string> find_field(const std::vector<OwnedField>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.name == name) return f.value.display();
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string_view level_name(Level level) noexcept {
  // The modulo keeps an out-of-range value inside the table: 6 wraps round to "off".
  return kLevelNames[static_cast<std::size_t>(level) % std::size(kLevelNames)];
}

std::string_view level_label(Level level) noexcept {
  return kLevelLabels[static_cast<std::size_t>(level) % std::size(kLevelLabels)];
}

std::optional<Level> parse_level(std::string_view text) noexcept {
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (iequals(text, kLevelNames[i])) return static_cast<Level>(i);
  }
  return std::nullopt;
}

// Case-sensitive, unlike `parse_level`.
std::optional<Format> parse_format(std::string_view text) noexcept {
  if (text == "text") return Format::text;
  if (text == "json") return Format::json;
  return std::nullopt;
}

std::string FieldValue::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) {
          return std::string(v);
        } else {
          return fmt::format("{}", v);
        }
      },
      v_);
}

// Turning a view into a string changes which variant alternative is held. Comparison looks at the
// alternative first, so an owned copy of a text view doesn't compare equal to the original.
FieldValue FieldValue::to_owned() const {
  FieldValue copy;
  if (const auto* sv = std::get_if<std::string_view>(&v_)) {
    copy.v_ = std::string(*sv);
  } else {
    copy.v_ = v_;
  }
  return copy;
}

// ---- spans ----

SpanGuard Span::enter() const { return SpanGuard(node_); }

Span Span::current() {
  const SpanNode* node = t_current_span;
  // Needs the current node to be owned by a shared_ptr, as nodes from `open_span` are. The
  // returned handle then shares that ownership.
  return node ? Span(node->shared_from_this()) : Span();
}

// A null node leaves the thread's current span alone, here and in the destructor. Guards must end
// on the thread that created them and in reverse order, because each restores the pointer it saw
// at the start.
SpanGuard::SpanGuard(std::shared_ptr<const SpanNode> node) noexcept
    : node_(std::move(node)), previous_(t_current_span) {
  if (node_) t_current_span = node_.get();
}

SpanGuard::~SpanGuard() {
  if (node_) t_current_span = previous_;
}

namespace detail {
const SpanNode* current_span() noexcept { return t_current_span; }
void set_current_span(const SpanNode* node) noexcept { t_current_span = node; }
}  // namespace detail

// ---- filters ----

std::string DirectiveError::to_string() const {
  return fmt::format("invalid filter directive `{}`: {}", directive, message);
}

Filter Filter::at_level(Level level) {
  Filter f;
  f.add(Directive{"", level});
  return f;
}

// Accepts three forms: `debug` sets the level for every target, `a::b` alone allows trace for that
// target, and `a::b=debug` sets both. A lone word is tried as a level first, so a target named
// like a level needs the `=` form.
Result<Directive, DirectiveError> Filter::parse_directive(std::string_view text) {
  const std::string_view piece = trim(text);
  auto fail = [&](std::string message) {
    return unexpected(DirectiveError{std::string(piece), std::move(message)});
  };
  if (piece.empty()) return fail("empty directive");
  if (piece.find_first_of("[]{}") != std::string_view::npos) {
    return fail("span and field filters are not supported");
  }
  const auto eq = piece.find('=');
  // Without an `=`, `eq` is npos and `substr` takes the whole piece as the target.
  const std::string_view target = trim(piece.substr(0, eq));
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(piece)) return Directive{"", *level};
  }
  if (target.empty()) return fail("missing target before `=`");
  for (char c : target) {
    // Surrounding blanks are already trimmed, so this catches a space inside the target, as in `a
    // b=info`.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '"' || c == '=') {
      return fail(fmt::format("invalid character in target `{}`", target));
    }
  }
  if (eq == std::string_view::npos) return Directive{std::string(target), Level::trace};
  const std::string_view level_text = trim(piece.substr(eq + 1));
  const auto level = parse_level(level_text);
  if (!level) {
    return fail(fmt::format(
        "invalid level `{}`: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\"",
        level_text));
  }
  return Directive{std::string(target), *level};
}

Result<Filter, DirectiveError> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  // The `<=` admits a last pass at the end of the text, where `substr` is still valid and yields
  // an empty piece. For `info,` the passes start at 0 and 5, and then `start` becomes 6 and ends
  // the loop.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    const std::string_view piece = trim(text.substr(start, end - start));
    // Empty pieces are skipped, so blank text gives a filter without directives, not an error.
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      if (!directive) return unexpected(std::move(directive).error());
      f.add(std::move(*directive));
    }
    start = end + 1;
  }
  return f;
}

Filter::Lenient Filter::parse_lenient(std::string_view text) {
  Lenient out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    const std::string_view piece = trim(text.substr(start, end - start));
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      if (directive) {
        out.filter.add(std::move(*directive));
      } else {
        out.ignored.push_back(std::move(directive).error());
      }
    }
    start = end + 1;
  }
  return out;
}

std::optional<Filter> Filter::from_env(const char* variable) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  // A blank value counts as unset. Parsing it would succeed with no directives and silently limit
  // output to errors.
  if (trim(text).empty() || !is_valid_utf8(text)) return std::nullopt;
  auto parsed = parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Keeps at most one directive per target; adding a target again replaces its level in place.
void Filter::add(Directive directive) {
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.target == directive.target; });
  if (same != directives_.end()) {
    same->level = directive.level;
    return;
  }
  // Inserting before the first shorter target keeps the list sorted longest first. Adding ``, `a`
  // and `a::b` in turn ends as `a::b`, `a`, ``.
  const auto pos = std::find_if(directives_.begin(), directives_.end(), [&](const Directive& d) {
    return d.target.size() < directive.target.size();
  });
  directives_.insert(pos, std::move(directive));
}

Level Filter::level_for(std::string_view target) const noexcept {
  if (directives_.empty()) return Level::error;
  // Thanks to the sort order the first match is the most specific, and the empty target, a prefix
  // of everything, comes last. The match is on plain text, so `net` also covers `network`.
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return d.level;
  }
  return Level::off;
}

Level Filter::max_level() const noexcept {
  if (directives_.empty()) return Level::error;
  Level max = Level::off;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

// The result parses back to the same rules, for example `info,a::b=debug`. A filter without
// directives gives an empty string.
std::string Filter::to_string() const {
  std::string out;
  // Broadest first, the order people write them in.
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (!out.empty()) out += ',';
    if (it->target.empty()) {
      out += level_name(it->level);
    } else {
      out += fmt::format("{}={}", it->target, level_name(it->level));
    }
  }
  return out;
}

// ---- formatting ----

std::string format_text(const Event& event, LineOptions options) {
  std::string out;
  out.reserve(128);
  if (options.timestamps) {
    out += timestamp_now();
    out += ' ';
  }
  const std::string_view label = level_label(event.level);
  // Right-aligns the label in five columns, so WARN gets one space. Padding goes in before the
  // colour codes, which take no width on screen.
  if (label.size() < 5) out.append(5 - label.size(), ' ');
  if (options.ansi) {
    out += level_colour(event.level);
    out += label;
    out += "\x1b[0m";
  } else {
    out += label;
  }
  out += ' ';
  for (const SpanNode* span : span_chain(event.span)) {
    out += span->name;
    if (!span->fields.empty()) {
      out += '{';
      append_fields(out, span->fields, false);
      out += '}';
    }
    out += ':';
  }
  if (event.span != nullptr) out += ' ';
  out += event.target;
  out += ": ";
  // Escaping keeps a message that contains line breaks on a single output line.
  append_escaped(out, event.message);
  append_fields(out, event.fields, true);
  return out;
}

std::string format_json(const Event& event, LineOptions options) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  if (options.timestamps) line["timestamp"] = timestamp_now();
  line["level"] = std::string(level_label(event.level));
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["message"] = std::string(event.message);
  put_fields(fields, event.fields);
  line["fields"] = std::move(fields);
  line["target"] = std::string(event.target);
  if (event.span != nullptr) {
    // `span` repeats the innermost span, which is also the last entry of `spans`.
    line["span"] = json_span(*event.span);
    nlohmann::ordered_json spans = nlohmann::ordered_json::array();
    for (const SpanNode* span : span_chain(event.span)) spans.push_back(json_span(*span));
    line["spans"] = std::move(spans);
  }
  // An indent of -1 gives one compact line. The replace handler swaps invalid UTF-8 for the
  // replacement character; the default one would throw, and `dispatch` would swallow that and lose
  // the event.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- installation and dispatch ----

std::shared_ptr<Subscriber> make_fmt_subscriber(Filter filter, OutputOptions options) {
  return std::make_shared<FmtSubscriber>(std::move(filter), options);
}

bool try_init(std::shared_ptr<Subscriber> subscriber) {
  if (!subscriber) return false;
  auto& d = dispatcher();
  std::lock_guard lock(d.mutex);
  if (d.global) return false;
  d.global = std::move(subscriber);
  d.rebuild_locked();
  return true;
}

bool try_init(Filter filter, OutputOptions options) {
  // Only saves building a sink for nothing. The decision is made by the other overload, which
  // checks again under the lock, so two racing callers can't both install.
  if (initialized()) return false;
  return try_init(make_fmt_subscriber(std::move(filter), options));
}

bool initialized() noexcept {
  auto& d = dispatcher();
  std::lock_guard lock(d.mutex);
  return d.global != nullptr;
}

bool colour_allowed_by_env() noexcept {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0';
}

bool enabled(Level level, std::string_view target) noexcept {
  auto& d = dispatcher();
  if (level == Level::off ||
      static_cast<std::uint8_t>(level) > d.max_level.load(std::memory_order_relaxed)) {
    return false;
  }
  const auto sub = d.active.load();
  return sub && level <= sub->level_for(target);
}

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields) {
  if (enabled(level, target)) detail::dispatch(level, target, message, fields);
}

namespace detail {

std::uint8_t CallSite::register_site() noexcept {
  auto& d = dispatcher();
  std::lock_guard lock(d.mutex);
  // Checked again under the mutex, since another thread may have registered the site in the
  // meantime and it must be listed only once.
  if (interest_.load(std::memory_order_relaxed) == kUnregistered) {
    try {
      d.sites.push_back(this);
    } catch (...) {
      // The site stays unregistered, so this event is dropped and the next use tries again.
      return static_cast<std::uint8_t>(Level::off);
    }
    set_interest(d.level_for_locked(target_));
  }
  return interest_.load(std::memory_order_relaxed);
}

// Doesn't filter; callers check the level first. The event only borrows its text and fields, so a
// subscriber must copy whatever it keeps after `on_event` returns.
void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) {
  const auto sub = dispatcher().active.load();
  if (!sub) return;
  const Event event{level, target, message, std::span<const Field>(fields.begin(), fields.size()),
                    t_current_span};
  // Logging never fails its caller.
  try {
    sub->on_event(event);
  } catch (...) {
  }
}

Span open_span(Level level, std::string_view target, std::string_view name,
               std::initializer_list<Field> fields) {
  auto node = std::make_shared<SpanNode>();
  node->level = level;
  node->target = std::string(target);
  node->name = std::string(name);
  node->fields = own_fields(std::span<const Field>(fields.begin(), fields.size()));
  // The shared parent pointer keeps all ancestors alive as long as this span, even after their own
  // handles are gone.
  if (t_current_span != nullptr) node->parent = t_current_span->shared_from_this();
  if (const auto sub = dispatcher().active.load()) {
    try {
      sub->on_span_open(*node);
    } catch (...) {
    }
  }
  return Span(std::move(node));
}

}  // namespace detail

// ---- capture ----

std::optional<std::string> CapturedSpan::field(std::string_view field_name) const {
  return find_field(fields, field_name);
}

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  return find_field(fields, name);
}

std::optional<std::string> CapturedEvent::span_field(std::string_view span_name,
                                                     std::string_view name) const {
  // Searches from the innermost span outwards. A span with the right name but without the field is
  // passed over, so an outer span of the same name can still supply it.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    if (it->name != span_name) continue;
    if (auto value = it->field(name)) return value;
  }
  return std::nullopt;
}

bool CapturedEvent::in_span(std::string_view span_name) const {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const CapturedSpan& s) { return s.name == span_name; });
}

void CaptureSink::on_event(const Event& event) {
  // Copying and rendering happen before the lock is taken, so logging threads block each other
  // only for the final append. The lines leave out colour and timestamp, which makes them
  // repeatable.
  CapturedEvent captured{event.level, std::string(event.target), std::string(event.message),
                         own_fields(event.fields), {}, format_text(event, {false, false}),
                         format_json(event, {false, false})};
  for (const SpanNode* span : span_chain(event.span)) {
    captured.spans.push_back(CapturedSpan{span->name, span->target, span->level, span->fields});
  }
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(captured));
}

void CaptureSink::on_span_open(const SpanNode& span) {
  CapturedSpan captured{span.name, span.target, span.level, span.fields};
  std::lock_guard lock(mutex_);
  spans_.push_back(std::move(captured));
}

// This and the other getters return copies made under the lock, so callers can read them while
// other threads keep logging.
std::vector<CapturedSpan> CaptureSink::spans() const {
  std::lock_guard lock(mutex_);
  return spans_;
}

std::vector<CapturedEvent> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> CaptureSink::text_lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& e : events_) lines.push_back(e.text);
  return lines;
}

std::vector<std::string> CaptureSink::json_lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& e : events_) lines.push_back(e.json);
  return lines;
}

std::vector<CapturedEvent> CaptureSink::with_message(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  spans_.clear();
}

// `sink_` is declared before `previous_` and so already exists when it is passed to
// `set_override`.
ScopedCapture::ScopedCapture(Filter filter)
    : sink_(std::make_shared<CaptureSink>(std::move(filter))), previous_(set_override(sink_)) {}

// Restores whatever was in charge when this capture began, so nested captures must end in reverse
// order.
ScopedCapture::~ScopedCapture() { set_override(std::move(previous_)); }

}  // namespace oxbrow::core::log
