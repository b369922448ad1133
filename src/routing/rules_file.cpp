/*
 * Reads a rules file into compiled expressions and checks upstream identifiers. Text is split into
 * trimmed, numbered lines by rule_lines, and parse_rules_file_patterns compiles each of them,
 * using the number to report where a failure lies. The lines are views into the caller's text,
 * which must stay alive while they are used. The identifier check relies on one expression
 * compiled at first use.
 */
#include "routing/rules_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace oxbrow::routing {
namespace {

// Works on code points, not bytes. Zero-width space U+200B is not in the set, so trimming leaves
// it in place.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct Decoded {
  char32_t code;
  std::size_t size;
};

// The code point that starts the text; none for malformed UTF-8.
std::optional<Decoded> decode_first(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return Decoded{b0, 1};
  // The lead byte gives the length; a continuation byte in first position gives 0 and is refused.
  const std::size_t size = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (size == 0 || s.size() < size) return std::nullopt;
  // Keeps the payload bits of the lead byte, then each further byte adds six. E3 80 80 starts as
  // 3, becomes 0xC0 and ends as 0x3000, the ideographic space.
  char32_t code = b0 & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    code = code << 6 | (b & 0x3F);
  }
  return Decoded{code, size};
}

// The static is initialised once, even when several threads arrive together, and is shared from
// then on.
const Regex& upstream_id_regex() {
  static const Regex regex = [] {
    auto compiled = Regex::compile(UPSTREAM_ID_PATTERN);
    if (!compiled) {
      std::fputs("UPSTREAM_ID_PATTERN is a hardcoded constant and must compile\n", stderr);
      std::abort();
    }
    return *std::move(compiled);
  }();
  return regex;
}

}  // namespace

// Malformed UTF-8 ends the trimming on that side and stays in the text.
std::string_view trim_unicode_white_space(std::string_view s) noexcept {
  while (const auto d = decode_first(s)) {
    if (!is_white_space(d->code)) break;
    s.remove_prefix(d->size);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes to find where the last character starts.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto d = decode_first(s.substr(start));
    // The character must reach exactly to the end; otherwise stray bytes follow it and nothing
    // more is removed.
    if (!d || d->size != s.size() - start || !is_white_space(d->code)) break;
    s.remove_suffix(d->size);
  }
  return s;
}

std::string RulesFileError::to_string() const { return fmt::format("invalid regex at line {}: {}", line, error); }

std::vector<RuleLine> rule_lines(std::string_view text) {
  std::vector<RuleLine> lines;
  std::size_t number = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so numbers agree with an editor's.
    ++number;
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_white_space(line);
    // Tested after trimming, so an indented "#" also starts a comment. A "#" later in the line
    // belongs to the pattern.
    if (line.empty() || line.front() == '#') continue;
    lines.push_back({number, line});
  }
  return lines;
}

// All or nothing: on a failure the patterns compiled so far are discarded. Text without rules
// gives an empty list, not an error.
core::Result<std::vector<Regex>, RulesFileError> parse_rules_file_patterns(std::string_view text) {
  std::vector<Regex> patterns;
  for (const auto& line : rule_lines(text)) {
    auto compiled = Regex::compile(line.text);
    if (!compiled) return core::unexpected(RulesFileError{line.number, std::move(compiled).error()});
    patterns.push_back(*std::move(compiled));
  }
  return patterns;
}

core::Result<void, std::string> check_upstream_id(std::string_view id) {
  // The pattern's own anchors make this search cover the whole id: 1 to 64 characters, the first a
  // letter or digit.
  if (upstream_id_regex().search(id)) return {};
  return core::unexpected(fmt::format("upstream ID '{}' must match {}", id, UPSTREAM_ID_PATTERN));
}

}  // namespace oxbrow::routing
