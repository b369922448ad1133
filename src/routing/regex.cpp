#include "routing/regex.hpp"

#include <re2/re2.h>

namespace oxbrow::routing {

core::Result<Regex, std::string> Regex::compile(std::string_view pattern) {
  RE2::Options options;
  // Compile failures are returned to the caller, not printed on stderr.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return core::unexpected(re->error());
  return Regex(std::move(re));
}

bool Regex::search(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

const std::string& Regex::pattern() const { return re_->pattern(); }

}  // namespace oxbrow::routing
