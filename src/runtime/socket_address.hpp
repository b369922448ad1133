#pragma once
// Strict socket-address texts: "a.b.c.d:port" or "[v6]:port", nothing resolved.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/socket_address.hpp"

namespace oxbrow::runtime {

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
using core::format_socket_address;

}  // namespace oxbrow::runtime
