/*
 * Judges whether the first bytes of a connection start an HTTP request line, and renders such
 * bytes for a trace. The classifier keeps no state, so after NeedMore it is called again with all
 * the bytes so far, not just the new ones.
 */
#include "protocol/http/sniff.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace oxbrow::protocol::http {

HttpPrefix classify_http_prefix(std::span<const uint8_t> bytes) noexcept {
  auto token_byte = [](uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '-'; };
  const auto space = std::find(bytes.begin(), bytes.end(), uint8_t{' '});
  const auto token = bytes.first(static_cast<std::size_t>(space - bytes.begin()));
  if (space != bytes.end()) {
    if (token.empty() || token.size() > 16) return HttpPrefix::NotHttp;
    return std::all_of(token.begin(), token.end(), token_byte) ? HttpPrefix::Http : HttpPrefix::NotHttp;
  }
  // Sixteen token bytes still need more, since the seventeenth may be the space; seventeen without
  // one cannot match.
  if (bytes.size() > 16) return HttpPrefix::NotHttp;
  return std::all_of(bytes.begin(), bytes.end(), token_byte) ? HttpPrefix::NeedMore : HttpPrefix::NotHttp;
}

std::string describe_http_prefix(std::span<const uint8_t> sniffed) {
  std::string text(sniffed.begin(), sniffed.end());
  const auto space = text.find(' ');
  if (space != std::string::npos) {
    std::size_t authority = space + 1;
    const auto token_end = std::min(text.find(' ', authority), text.size());
    const auto scheme = text.find("://", authority);
    // The bound keeps a "://" later in the text from being taken for the target's scheme.
    if (scheme != std::string::npos && scheme < token_end) authority = scheme + 3;
    const auto end = std::min(text.find_first_of("/ ?#\r\n", authority), text.size());
    // The last '@' ends the user information, so "u:p@x@h" becomes "****:****@h".
    const auto at = text.rfind('@', end - 1);
    if (at != std::string::npos && at >= authority && at < end) {
      text.replace(authority, at + 1 - authority, "****:****@");
    } else if (end == text.size() && authority < end) {
      // The authority runs past what was read: user information may still follow.
      text.replace(authority, end - authority, "****");
    }
  }
  // Cut to 16 only after masking, so an '@' beyond that point still counts.
  std::vector<unsigned> values;
  for (const char c : std::string_view(text).substr(0, 16)) values.push_back(static_cast<unsigned char>(c));
  return fmt::format("[{}]", fmt::join(values, ", "));
}

}  // namespace oxbrow::protocol::http
