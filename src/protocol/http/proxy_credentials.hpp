#pragma once
// Proxy credentials presented in HTTP headers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/basic_credentials.hpp"

namespace oxbrow::protocol::http {

using core::BasicCredentials;

// Splits at the first ':' and trims both sides; unlike the strict header rule it keeps empty
// names and control bytes. Nothing without ':'.
std::optional<std::pair<std::string_view, std::string_view>> split_header_field(std::string_view line);

// "Basic " (this exact case) then canonical standard Base64 of UTF-8 "user:password", split at
// the first ':'. Anything else gives nothing. The decoded bytes are wiped before release.
std::optional<BasicCredentials> parse_proxy_basic_credentials(std::string_view value);

}  // namespace oxbrow::protocol::http
