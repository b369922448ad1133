/*
 * Splits raw header lines and decodes HTTP Basic credentials, returning nullopt for malformed
 * input instead of an error.
 */
#include "server/credentials.hpp"

#include <openssl/crypto.h>

#include "core/encoding.hpp"
#include "protocol/http/text.hpp"

namespace oxbrow::server {

namespace {

// Wipes a decoded buffer, spare capacity included, when it goes out of scope.
struct WipeOnExit {
  std::string& bytes;
  ~WipeOnExit() {
    // Growing to capacity never reallocates, so the cleanse covers the same allocation the decoder
    // filled.
    bytes.resize(bytes.capacity());
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

// Both halves are views into the caller's line. Only the first colon splits: "Host: a:80" gives
// "Host" and "a:80".
std::optional<std::pair<std::string_view, std::string_view>> split_header_field(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{protocol::http::trim(line.substr(0, colon)), protocol::http::trim(line.substr(colon + 1))};
}

std::optional<BasicCredentials> parse_proxy_basic_credentials(std::string_view value) {
  value = protocol::http::trim(value);
  if (value.size() <= 6 || !value.starts_with("Basic ")) return std::nullopt;
  auto decoded = core::base64_decode_strict(protocol::http::trim(value.substr(6)));
  if (!decoded) return std::nullopt;
  WipeOnExit wipe{*decoded};
  if (!core::is_valid_utf8(*decoded)) return std::nullopt;
  const std::string_view text = *decoded;
  // The first colon ends the user name, so "u:a:b" gives user "u" and password "a:b".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return BasicCredentials{std::string(text.substr(0, colon)), core::SecretString(text.substr(colon + 1))};
}

}  // namespace oxbrow::server
