#pragma once
// The part of the WHATWG URL Standard that upstream URIs need: the scheme, the user
// information, the host and the port of an absolute URL. Special schemes (http, https, ws, wss,
// ftp, file) get their host parsed as a domain (lower-cased, IDNA through libidn2), an IPv4
// address in any of the standard's number forms, or an IPv6 address; other schemes keep an
// opaque host as written, or an IPv6 address in brackets. Path, query and fragment are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace oxbrow::uri {

struct Url {
  std::string scheme;    // lower case
  std::string username;  // percent-encoded as the standard writes it
  std::string password;
  // Serialized: a domain, a dotted IPv4 address, "[v6]" compressed, or an opaque host. Absent
  // when the URL has no authority; may be empty for a non-special scheme.
  std::optional<std::string> host;
  // The port as written, even when it is the scheme's default.
  std::optional<uint16_t> written_port;

  // The standard's port: the written one unless it equals the special scheme's default.
  std::optional<uint16_t> port() const;
};

// The default port of a special scheme.
std::optional<uint16_t> special_default_port(std::string_view scheme) noexcept;

// Errors: "relative URL without a base", "empty host", "invalid port number", "invalid IPv4
// address", "invalid IPv6 address", "invalid domain character", "invalid international domain name".
core::Result<Url, std::string> parse_url(std::string_view input);

}  // namespace oxbrow::uri
