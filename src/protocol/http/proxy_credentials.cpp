/*
 * Splits header lines and reads Basic credentials from trimmed views, so the split's two halves
 * last only as long as the caller's text.
 */
#include "protocol/http/proxy_credentials.hpp"

#include "protocol/http/text.hpp"

namespace oxbrow::protocol::http {

std::optional<std::pair<std::string_view, std::string_view>> split_header_field(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

std::optional<BasicCredentials> parse_proxy_basic_credentials(std::string_view value) {
  value = trim(value);
  // After the trim, "Basic " without credentials is five bytes and stops here.
  if (value.size() <= 6 || !value.starts_with("Basic ")) return std::nullopt;
  return core::decode_basic_credentials(trim(value.substr(6)));
}

}  // namespace oxbrow::protocol::http
