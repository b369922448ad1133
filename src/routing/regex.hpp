#pragma once
// A compiled regular expression of the standard engine, shared between threads: searches
// are concurrent and take no lock.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace re2 {
class RE2;
}

namespace oxbrow::routing {

class Regex {
 public:
  // Default options: case-sensitive, UTF-8. The error is the engine's description.
  static core::Result<Regex, std::string> compile(std::string_view pattern);

  // True when the expression matches somewhere in the text; anchors are the pattern's own.
  bool search(std::string_view text) const;
  const std::string& pattern() const;

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace oxbrow::routing
