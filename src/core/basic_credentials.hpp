#pragma once
// The user name and password of HTTP Basic credentials.

#include <optional>
#include <string>
#include <string_view>

#include "core/secret_string.hpp"

namespace oxbrow::core {

struct BasicCredentials {
  std::string username;
  SecretString password;
};

// Canonical standard Base64 of UTF-8 "user:password", split at the first ':' (either part may be
// empty). Anything else gives nothing. The decoded bytes are wiped before they are released.
std::optional<BasicCredentials> decode_basic_credentials(std::string_view base64);

// Standard Base64 of "user:password", what a header carries after "Basic "; the joined pair is
// wiped before it is released.
SecretString encode_basic_credentials(std::string_view username, std::string_view password);

}  // namespace oxbrow::core
