#include "core/hop.hpp"

#include <charconv>
#include <ostream>

#include "core/ip.hpp"

namespace oxbrow::core {
namespace {

constexpr std::string_view kBadSocketAddress = "invalid socket address syntax";

// Decimal digits only (leading zeros allowed), as the standard socket-address reading does.
template <class N>
std::optional<N> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  N value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view inner = text.substr(1, close - 1);
    unsigned long scope = 0;
    if (const auto percent = inner.find('%'); percent != std::string_view::npos) {
      const auto parsed = parse_decimal<uint32_t>(inner.substr(percent + 1));
      if (!parsed) return std::nullopt;
      scope = *parsed;
      inner = inner.substr(0, percent);
    }
    auto ip = parse_ipv6(inner);
    const auto port = parse_decimal<uint16_t>(text.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    ip->scope_id(scope);
    return boost::asio::ip::tcp::endpoint(*ip, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto ip = parse_ipv4(text.substr(0, colon));
  const auto port = parse_decimal<uint16_t>(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(*ip, *port);
}

std::string bracket_ipv6_host(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string out;
  out.reserve(host.size() + 2);
  out += '[';
  out += host;
  out += ']';
  return out;
}

Result<boost::asio::ip::tcp::endpoint, std::string> parse_local_bind_address(std::string_view text) {
  if (const auto ip = parse_ip(text)) return boost::asio::ip::tcp::endpoint(*ip, 0);
  if (auto addr = parse_socket_address(text)) return *addr;
  return unexpected(std::string(kBadSocketAddress));
}

std::string Hop::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) out += '+';
    out += uri_keyword(protocols[i]);
  }
  if (tls) out += protocols.empty() ? "tls" : "+tls";
  out += "://";
  if (credentials) out += "****:****@";
  out += bracket_ipv6_host(endpoint.host);
  out += ':';
  out += std::to_string(endpoint.port);
  if (rule) {
    out += "?rule=";
    out += *rule;
  }
  if (local_bind) {
    out += '@';
    out += *local_bind;
  }
  return out;
}

std::string ProxyChain::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    if (i > 0) out += "__";
    out += hops[i].to_string();
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Hop& hop) { return os << hop.to_string(); }
std::ostream& operator<<(std::ostream& os, const ProxyChain& chain) { return os << chain.to_string(); }

}  // namespace oxbrow::core
