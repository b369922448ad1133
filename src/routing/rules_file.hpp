#pragma once
// The rules-file reader (one regular expression per line) and the upstream identifier check,
// both used while compiling a configuration.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "routing/regex.hpp"

namespace oxbrow::routing {

struct RulesFileError {
  // 1-based; blank and comment lines count.
  std::size_t line = 0;
  std::string error;
  // "invalid regex at line {}: {}"
  std::string to_string() const;
};

// Unicode White_Space removed at both ends.
std::string_view trim_unicode_white_space(std::string_view s) noexcept;

struct RuleLine {
  // 1-based; blank and comment lines count.
  std::size_t number = 0;
  std::string_view text;
};

// The lines of a rules file that carry a pattern: split at LF (a CR before it dropped), the
// last one counted without a final LF, trimmed of Unicode white space; blank lines and lines
// starting with "#" skipped.
std::vector<RuleLine> rule_lines(std::string_view text);

// The patterns of rule_lines; the first pattern that fails to compile ends the parse.
core::Result<std::vector<Regex>, RulesFileError> parse_rules_file_patterns(std::string_view text);

inline constexpr std::string_view UPSTREAM_ID_PATTERN = "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$";

// Fails with "upstream ID '{}' must match {}".
core::Result<void, std::string> check_upstream_id(std::string_view id);

}  // namespace oxbrow::routing
