/*
 * Turns socket-address text into a TCP endpoint and back. After an optional try at a bare IP, a
 * leading '[' sends the text to the IPv6 reader, and other text is split at its first colon as
 * IPv4; both share one port reader. One part that fails to parse rejects the whole text.
 */
#include "core/socket_address.hpp"

#include <charconv>
#include <cstdint>

#include "core/ip.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::core {
namespace {

using boost::asio::ip::tcp;

std::optional<uint16_t> port_of(std::string_view text, const SocketAddressOptions& options) {
  if (!options.port_sign && text.starts_with('+')) return std::nullopt;
  auto port = parse_port(text);
  if (!port) return std::nullopt;
  return *port;
}

// The digit check also refuses signs and an empty text. from_chars fails beyond 32 bits, so
// 4294967295 is taken and 4294967296 is not.
std::optional<unsigned long> scope_of(std::string_view text) {
  uint32_t scope = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), scope);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return scope;
}

// In "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1 and
// the port text starts at index 6.
std::optional<tcp::endpoint> bracketed(std::string_view text, const SocketAddressOptions& options) {
  const auto close = text.find(']');
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
  std::string_view host = text.substr(1, close - 1);
  unsigned long scope = 0;
  if (const auto percent = host.find('%'); options.scope_id && percent != std::string_view::npos) {
    const auto parsed = scope_of(host.substr(percent + 1));
    if (!parsed) return std::nullopt;
    scope = *parsed;
    host = host.substr(0, percent);
  }
  auto ip = parse_ipv6(host);
  const auto port = port_of(text.substr(close + 2), options);
  if (!ip || !port) return std::nullopt;
  ip->scope_id(scope);
  return tcp::endpoint(*ip, *port);
}

}  // namespace

std::optional<tcp::endpoint> parse_socket_address(std::string_view text, SocketAddressOptions options) {
  // Tried first, since an unbracketed IPv6 address such as ::1 would otherwise be cut at its first
  // colon.
  if (options.bare_ip) {
    if (const auto ip = parse_ip(text)) return tcp::endpoint(*ip, 0);
  }
  if (text.starts_with('[')) return bracketed(text, options);
  // An IPv4 address holds no ':', so the first one ends it.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto ip = parse_ipv4(text.substr(0, colon));
  const auto port = port_of(text.substr(colon + 1), options);
  if (!ip || !port) return std::nullopt;
  return tcp::endpoint(*ip, *port);
}

std::string format_socket_address(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + format_ip(address) + "]" : format_ip(address);
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace oxbrow::core
