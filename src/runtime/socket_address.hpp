#pragma once
// Strict socket-address texts: "a.b.c.d:port" or "[v6]:port", nothing resolved.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace oxbrow::runtime {

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
// The endpoint as "a.b.c.d:port" or "[v6]:port".
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace oxbrow::runtime
