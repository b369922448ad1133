#pragma once
// Strict IP text forms: IPv4 dotted decimal without leading zeros, IPv6 per RFC 4291 without
// zone identifiers, written back in the RFC 5952 canonical form.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace oxbrow::core {

using IpAddr = boost::asio::ip::address;
using Ipv4Addr = boost::asio::ip::address_v4;
using Ipv6Addr = boost::asio::ip::address_v6;

std::optional<Ipv4Addr> parse_ipv4(std::string_view text) noexcept;
std::optional<Ipv6Addr> parse_ipv6(std::string_view text) noexcept;
// IPv4 first, then IPv6; the whole text must be consumed.
std::optional<IpAddr> parse_ip(std::string_view text) noexcept;

std::string format_ipv6(const Ipv6Addr& addr);
std::string format_ip(const IpAddr& addr);

// Reserved and private ranges (loopback, private, link-local, documentation, multicast, ...).
bool is_reserved_ip(const IpAddr& addr) noexcept;

}  // namespace oxbrow::core
