/*
 * Turns the authority text of HTTP requests into a target host and port. parse_http_authority is
 * strict and requires a port; parse_connect_authority wraps it and only converts the error type.
 * The HTTP/2 variant goes its own way: it picks the text from the URI's parts, adds a default port
 * and hands it to TargetAddr::parse.
 */
#include "server/authority.hpp"

#include <ostream>

#include "core/ip.hpp"
#include "protocol/http/text.hpp"

namespace oxbrow::server {

namespace {

core::Result<uint16_t, AuthorityError> port_of(std::string_view text) {
  auto port = protocol::http::parse_u16(text);
  if (!port) return core::unexpected(AuthorityError("invalid port: " + port.error()));
  return *port;
}

}  // namespace

core::Result<core::TargetAddr, AuthorityError> parse_http_authority(std::string_view text) {
  // A line break or NUL in the host would split or cut the name differently downstream.
  if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return core::unexpected(AuthorityError("invalid character in authority"));
  }
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return core::unexpected(AuthorityError("unclosed bracket in IPv6 address"));
    // For "[::1]:443", close is 4, the address is the 3 characters from index 1, and the port
    // starts at index 6.
    const auto ip = core::parse_ip(text.substr(1, close - 1));
    if (!ip) return core::unexpected(AuthorityError("invalid IPv6 address: invalid IP address syntax"));
    // Must come before the next line, which reads the character after the bracket.
    if (close + 1 == text.size()) return core::unexpected(AuthorityError("missing port"));
    if (text[close + 1] != ':') return core::unexpected(AuthorityError("expected ':' between IPv6 address and port"));
    auto port = port_of(text.substr(close + 2));
    if (!port) return core::unexpected(std::move(port).error());
    return core::TargetAddr{core::TargetHost(*ip), *port};
  }
  // The last colon splits, so "example.com:8080" gives "example.com" and 8080. The port is checked
  // before the host, so a text bad in both reports the port.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return core::unexpected(AuthorityError("missing port in authority"));
  auto port = port_of(text.substr(colon + 1));
  if (!port) return core::unexpected(std::move(port).error());
  const auto host = text.substr(0, colon);
  // An address literal becomes an IP target, and only what fails to parse as one is kept as a
  // domain name.
  if (auto ip = core::parse_ip(host)) return core::TargetAddr{core::TargetHost(*ip), *port};
  if (host.empty()) return core::unexpected(AuthorityError("empty host"));
  return core::TargetAddr{core::TargetHost::domain(std::string(host)), *port};
}

core::Result<core::TargetAddr, protocol::http::HttpError> parse_connect_authority(std::string_view text) {
  auto target = parse_http_authority(text);
  if (!target) return core::unexpected(protocol::http::HttpError::target_parse_error(target.error().to_string()));
  return std::move(target).value();
}

core::Result<core::TargetAddr, std::string> parse_http2_connect_authority(const H2ConnectUri& uri) {
  std::string text;
  if (uri.authority) {
    text = std::string(*uri.authority);
  } else if (!uri.path.empty() || uri.has_scheme) {
    // Without an authority the path stands in for it, cut before any query: "example.com:8443?x=1"
    // gives "example.com:8443".
    text = std::string(uri.path.substr(0, uri.path.find('?')));
  } else {
    return core::unexpected(std::string("missing H2 CONNECT authority"));
  }
  // "example.com" becomes "example.com:443", while text with a colon anywhere is passed on
  // unchanged.
  if (text.find(':') == std::string::npos) text += ":443";
  return core::TargetAddr::parse(text);
}

std::ostream& operator<<(std::ostream& os, const AuthorityError& e) { return os << e.to_string(); }

}  // namespace oxbrow::server
