/*
 * Parses socket-address text by handing it to the core parser with `port_sign` set.
 */
#include "runtime/socket_address.hpp"

#include "core/socket_address.hpp"

namespace oxbrow::runtime {

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  return core::parse_socket_address(text, {.port_sign = true});
}

}  // namespace oxbrow::runtime
