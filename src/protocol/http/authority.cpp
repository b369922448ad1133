/*
 * Turns a target that a client wrote as text into a core::TargetAddr. CONNECT lines and absolute
 * URIs share read_authority and differ in whether a default port is passed; the HTTP/2 form only
 * chooses and completes its text here and leaves the parsing to core::TargetAddr::parse. In
 * read_authority the first check that fails gives the message, from the brackets through the port
 * to the host.
 */
#include "protocol/http/authority.hpp"

#include <ostream>

#include "core/host_port.hpp"
#include "core/ip.hpp"
#include "protocol/http/text.hpp"

namespace oxbrow::protocol::http {

namespace {

// Both authority forms; without a default the port is required.
core::Result<core::TargetAddr, AuthorityError> read_authority(std::string_view text,
                                                              std::optional<uint16_t> default_port) {
  // A line break or NUL in the host would split or cut the name differently downstream.
  if (has_line_break_or_nul(text)) return core::unexpected(AuthorityError("invalid character in authority"));
  const auto split = core::split_host_port(text);
  if (split.fault == core::HostPortFault::UnclosedBracket) {
    return core::unexpected(AuthorityError("unclosed bracket in IPv6 address"));
  }
  std::optional<core::IpAddr> ip = core::parse_ip(split.host);
  if (split.bracketed && !ip) {
    return core::unexpected(AuthorityError("invalid IPv6 address: invalid IP address syntax"));
  }
  uint16_t port = 0;
  // A written port wins over the default, and a bad one is an error even when there is a default.
  // "example.com" gets port 80 from a default of 80, but fails in a CONNECT line with "missing
  // port in authority".
  if (split.port) {
    auto parsed = parse_u16(*split.port);
    if (!parsed) return core::unexpected(AuthorityError("invalid port: " + parsed.error()));
    port = *parsed;
  } else if (default_port) {
    port = *default_port;
  } else if (split.fault == core::HostPortFault::NoColonAfterBracket) {
    return core::unexpected(AuthorityError("expected ':' between IPv6 address and port"));
  } else {
    return core::unexpected(AuthorityError(split.bracketed ? "missing port" : "missing port in authority"));
  }
  if (ip) return core::TargetAddr{core::TargetHost(*ip), port};
  if (split.host.empty()) return core::unexpected(AuthorityError("empty host"));
  return core::TargetAddr{core::TargetHost::domain(std::string(split.host)), port};
}

}  // namespace

core::Result<core::TargetAddr, AuthorityError> parse_http_authority(std::string_view text) {
  return read_authority(text, std::nullopt);
}

core::Result<core::TargetAddr, AuthorityError> parse_uri_authority(std::string_view text, uint16_t default_port) {
  return read_authority(text, default_port);
}

core::Result<core::TargetAddr, HttpError> parse_connect_authority(std::string_view text) {
  auto target = parse_http_authority(text);
  if (!target) return core::unexpected(HttpError::target_parse_error(target.error().to_string()));
  return std::move(target).value();
}

core::Result<core::TargetAddr, std::string> parse_http2_connect_authority(const H2ConnectUri& uri) {
  std::string text;
  if (uri.authority) {
    text = std::string(*uri.authority);
  } else if (!uri.path.empty() || uri.has_scheme) {
    // Without a "?" find returns npos and substr keeps the whole path.
    text = std::string(uri.path.substr(0, uri.path.find('?')));
  } else {
    return core::unexpected(std::string("missing H2 CONNECT authority"));
  }
  if (text.find(':') == std::string::npos) text += ":443";
  return core::TargetAddr::parse(text);
}

std::ostream& operator<<(std::ostream& os, const AuthorityError& e) { return os << e.to_string(); }

}  // namespace oxbrow::protocol::http
