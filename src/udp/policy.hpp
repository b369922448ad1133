#pragma once
// Where a relayed datagram may go. Plain functions: no input or output.

#include "core/ip.hpp"
#include "core/result.hpp"
#include "protocol/socks/socks_addr.hpp"
#include "udp/error.hpp"

namespace oxbrow::udp {

// Port zero, multicast, broadcast and unspecified targets are always refused; loopback and
// private ones only without `allow_private_egress`. A domain passes here and is checked again
// on its resolved address (check_resolved_target).
core::Result<void, UdpRelayError> check_udp_target(const protocol::socks::SocksAddr& target,
                                                   bool allow_private_egress);
// The address a domain target resolved to, under the same rules; an IPv4-mapped IPv6 address
// gets the IPv4 tests.
core::Result<void, UdpRelayError> check_resolved_target(const core::IpAddr& address, uint16_t port,
                                                        bool allow_private_egress);

}  // namespace oxbrow::udp
