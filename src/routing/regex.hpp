#pragma once
// A compiled regular expression, shared between threads: searches are concurrent and take no
// lock. Routing uses the standard engine; the look-around engine (look-around assertions,
// back-references, backtracking) is only used where a caller asks for it by name.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace re2 {
class RE2;
}

namespace oxbrow::routing {

enum class RegexEngine { Standard, LookAround };

class Regex {
 public:
  // Default options: case-sensitive, UTF-8; the look-around engine with Unicode properties,
  // at most 250 nested parentheses and 1,000,000 backtracking steps per search. The error
  // is the engine's description.
  static core::Result<Regex, std::string> compile(std::string_view pattern,
                                                  RegexEngine engine = RegexEngine::Standard);

  // True when the expression matches somewhere in the text; anchors are the pattern's own.
  // A look-around search that runs out of backtracking steps does not match.
  bool search(std::string_view text) const;
  const std::string& pattern() const;
  RegexEngine engine() const noexcept { return re2_ ? RegexEngine::Standard : RegexEngine::LookAround; }

 private:
  class Backtracking;
  explicit Regex(std::shared_ptr<const re2::RE2> re) : re2_(std::move(re)) {}
  explicit Regex(std::shared_ptr<const Backtracking> re) : backtracking_(std::move(re)) {}
  // Exactly one is set.
  std::shared_ptr<const re2::RE2> re2_;
  std::shared_ptr<const Backtracking> backtracking_;
};

}  // namespace oxbrow::routing
