#include "runtime/socket_address.hpp"

#include "core/ip.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::runtime {

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto ip = core::parse_ipv6(text.substr(1, close - 1));
    auto port = core::parse_port(text.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(*ip, *port);
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = core::parse_ipv4(text.substr(0, colon));
  auto port = core::parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(*ip, *port);
}

std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + core::format_ip(address) + "]" : core::format_ip(address);
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace oxbrow::runtime
