/*
 * Compiles and runs regular expressions through one of two engines behind a single Regex type: RE2
 * by default, PCRE2 when look-around is requested. compile fills exactly one of the two shared
 * pointers, and search and pattern pick the engine by testing which one is set. The compiled form
 * is not changed afterwards, and copies of a Regex share it. A moved-from Regex holds neither
 * engine and must not be used.
 */
#include "routing/regex.hpp"

// Must be defined before pcre2.h is included; it maps the generic PCRE2 names to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>

namespace oxbrow::routing {
namespace {

constexpr uint32_t kNestLimit = 250;
constexpr uint32_t kMatchLimit = 1'000'000;
// The standard engine refuses a pattern whose program outgrows its memory budget; one rule joining
// thousands of expressions needs more than the default, so the budget grows with the pattern
// (patterns up to 64 KiB keep the default).
constexpr int64_t kMaxMemPerPatternByte = 128;

// The free function is a template argument, so the handles below store no deleter and stay the
// size of a plain pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
using Code = std::unique_ptr<pcre2_code, Deleter<pcre2_code, pcre2_code_free>>;
using CompileContext = std::unique_ptr<pcre2_compile_context, Deleter<pcre2_compile_context, pcre2_compile_context_free>>;
using MatchContext = std::unique_ptr<pcre2_match_context, Deleter<pcre2_match_context, pcre2_match_context_free>>;
using MatchData = std::unique_ptr<pcre2_match_data, Deleter<pcre2_match_data, pcre2_match_data_free>>;

// A negative length means PCRE2 could not supply the text, so the number itself is reported.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "unknown error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace

// Holds what a PCRE2 search needs. The code and match context are only read while matching and can
// serve several threads at once; the pattern text is kept for pattern().
class Regex::Backtracking {
 public:
  Backtracking(std::string pattern, Code code, MatchContext match)
      : pattern_(std::move(pattern)), code_(std::move(code)), match_(std::move(match)) {}

  bool search(std::string_view text) const {
    // Match data is written during a search, so each call creates its own instead of sharing a
    // member.
    MatchData data(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!data) return false;
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                               match_.get());
    // Negative codes cover no match, an exceeded match limit and text that is not valid UTF-8; all
    // of them count as not matching.
    return rc >= 0;
  }
  const std::string& pattern() const noexcept { return pattern_; }

 private:
  std::string pattern_;
  Code code_;
  MatchContext match_;
};

core::Result<Regex, std::string> Regex::compile(std::string_view pattern, RegexEngine engine) {
  if (engine == RegexEngine::LookAround) {
    CompileContext context(pcre2_compile_context_create(nullptr));
    MatchContext match(pcre2_match_context_create(nullptr));
    if (!context || !match) return core::unexpected(std::string("out of memory"));
    // The nesting limit acts during compilation and the match limit during each search, which is
    // why they go into separate contexts.
    pcre2_set_parens_nest_limit(context.get(), kNestLimit);
    pcre2_set_match_limit(match.get(), kMatchLimit);
    int error = 0;
    PCRE2_SIZE offset = 0;
    Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                            &error, &offset, context.get()));
    if (!code) return core::unexpected(pcre2_message(error) + " at offset " + std::to_string(offset));
    return Regex(std::make_shared<const Backtracking>(std::string(pattern), std::move(code), std::move(match)));
  }
  RE2::Options options;
  // Compile failures are returned to the caller, not printed on stderr.
  options.set_log_errors(false);
  // A 1 MiB pattern gets 128 MiB. The product is only a floor: the larger of it and the default
  // applies.
  const int64_t budget = static_cast<int64_t>(pattern.size()) * kMaxMemPerPatternByte;
  options.set_max_mem(std::max<int64_t>(RE2::Options::kDefaultMaxMem, budget));
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // RE2 reports a bad pattern through ok() rather than an exception, so this test has to precede
  // any use.
  if (!re->ok()) return core::unexpected(re->error());
  return Regex(std::move(re));
}

// PartialMatch looks anywhere in the text, in line with the unanchored PCRE2 search.
bool Regex::search(std::string_view text) const {
  if (backtracking_) return backtracking_->search(text);
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re2_);
}

const std::string& Regex::pattern() const { return re2_ ? re2_->pattern() : backtracking_->pattern(); }

}  // namespace oxbrow::routing
