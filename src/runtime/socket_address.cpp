#include "runtime/socket_address.hpp"

#include "core/ip.hpp"
#include "core/socket_address.hpp"

namespace oxbrow::runtime {

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  return core::parse_socket_address(text, {.port_sign = true});
}

std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + core::format_ip(address) + "]" : core::format_ip(address);
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace oxbrow::runtime
