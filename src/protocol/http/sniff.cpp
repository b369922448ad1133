#include "protocol/http/sniff.hpp"

#include <algorithm>

namespace oxbrow::protocol::http {

HttpPrefix classify_http_prefix(std::span<const uint8_t> bytes) noexcept {
  auto token_byte = [](uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '-'; };
  const auto space = std::find(bytes.begin(), bytes.end(), uint8_t{' '});
  const auto token = bytes.first(static_cast<std::size_t>(space - bytes.begin()));
  if (space != bytes.end()) {
    if (token.empty() || token.size() > 16) return HttpPrefix::NotHttp;
    return std::all_of(token.begin(), token.end(), token_byte) ? HttpPrefix::Http : HttpPrefix::NotHttp;
  }
  if (bytes.size() > 16) return HttpPrefix::NotHttp;
  return std::all_of(bytes.begin(), bytes.end(), token_byte) ? HttpPrefix::NeedMore : HttpPrefix::NotHttp;
}

}  // namespace oxbrow::protocol::http
