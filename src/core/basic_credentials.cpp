/*
 * Converts between the Base64 text of HTTP Basic credentials and a user name with its password.
 * Both directions work in plain strings that a WipeOnExit guard clears on every return path.
 */
#include "core/basic_credentials.hpp"

#include <openssl/crypto.h>

#include "core/encoding.hpp"

namespace oxbrow::core {

namespace {

// Wipes a decoded buffer, spare capacity included, when it goes out of scope.
struct WipeOnExit {
  std::string& bytes;
  ~WipeOnExit() {
    // Growing to the capacity does not reallocate, and it brings the spare bytes into the range
    // that is cleansed.
    bytes.resize(bytes.capacity());
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

std::optional<BasicCredentials> decode_basic_credentials(std::string_view base64) {
  auto decoded = base64_decode_strict(base64);
  if (!decoded) return std::nullopt;
  WipeOnExit wipe{*decoded};
  if (!is_valid_utf8(*decoded)) return std::nullopt;
  const std::string_view text = *decoded;
  // Only the first colon splits: "a:b:c" gives user "a" and password "b:c", and ":" gives two
  // empty parts.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return BasicCredentials{std::string(text.substr(0, colon)), SecretString(text.substr(colon + 1))};
}

SecretString encode_basic_credentials(std::string_view username, std::string_view password) {
  std::string pair;
  WipeOnExit wipe_pair{pair};
  // Reserving the full length keeps the appends from reallocating, which would free an earlier
  // block holding part of the pair unwiped.
  pair.reserve(username.size() + 1 + password.size());
  pair.append(username).push_back(':');
  pair.append(password);
  std::string encoded = base64_encode(pair);
  WipeOnExit wipe_encoded{encoded};
  return SecretString(encoded);
}

}  // namespace oxbrow::core
