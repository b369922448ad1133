#pragma once
// The one reader of socket-address texts: "a.b.c.d:port" or "[v6]:port", nothing resolved.
// Callers differ in what else they take, so those forms are options.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace oxbrow::core {

struct SocketAddressOptions {
  // A bare IP address, either family, stands for that address with port 0.
  bool bare_ip = false;
  // "[v6%N]:port": a decimal scope id after the IPv6 address.
  bool scope_id = false;
  // One '+' before the port digits, as the integer reading of a port allows.
  bool port_sign = false;
};

// The IPv4 address is dotted decimal without leading zeros, the IPv6 address is in brackets
// (no zone name), the port is decimal digits (leading zeros allowed) up to 65535.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text,
                                                                   SocketAddressOptions options = {});

// The endpoint as "a.b.c.d:port" or "[v6]:port".
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace oxbrow::core
