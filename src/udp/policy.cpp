/*
 * Decides from the port and the address octets alone whether a relayed datagram may go to a
 * target. One entry point takes the target as the client sent it, lets a domain through and hands
 * an address to the IPv4 or IPv6 tests. The other wraps an already resolved address as a target
 * and joins the same path. The first test that refuses gives the error, so the order of the tests
 * decides which one is reported. No state is kept between calls.
 */
#include "udp/policy.hpp"

#include <array>

namespace oxbrow::udp {
namespace {

using protocol::socks::SocksAddr;
using Kind = UdpRelayError::Kind;

bool in_private_v4_range(const std::array<uint8_t, 4>& o) {
  return o[0] == 10 || o[0] == 127 || (o[0] == 172 && (o[1] & 0xf0) == 16) || (o[0] == 192 && o[1] == 168) ||
         (o[0] == 169 && o[1] == 254);
}

core::Result<void, UdpRelayError> check_v4(const std::array<uint8_t, 4>& o, bool allow_private) {
  if ((o[0] & 0xf0) == 224) return core::unexpected(UdpRelayError(Kind::MulticastTarget));
  if (o == std::array<uint8_t, 4>{255, 255, 255, 255}) return core::unexpected(UdpRelayError(Kind::BroadcastTarget));
  if (o == std::array<uint8_t, 4>{0, 0, 0, 0}) return core::unexpected(UdpRelayError(Kind::UnspecifiedTarget));
  // Comes before the private ranges, which also contain 127, so that loopback gets its own error
  // text.
  if (o[0] == 127 && !allow_private) return core::unexpected(UdpRelayError::other("loopback target not allowed"));
  if (allow_private) return {};
  if (in_private_v4_range(o)) return core::unexpected(UdpRelayError::other("private network egress not allowed"));
  return {};
}

bool is_v4_mapped(const std::array<uint8_t, 16>& o) {
  for (int i = 0; i < 10; ++i) {
    if (o[i] != 0) return false;
  }
  return o[10] == 0xff && o[11] == 0xff;
}

core::Result<void, UdpRelayError> check_v6(const std::array<uint8_t, 16>& o, bool allow_private) {
  if (o[0] == 0xff) return core::unexpected(UdpRelayError(Kind::MulticastTarget));
  if (o == std::array<uint8_t, 16>{}) return core::unexpected(UdpRelayError(Kind::UnspecifiedTarget));
  std::array<uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (o == loopback && !allow_private) return core::unexpected(UdpRelayError::other("loopback target not allowed"));
  if (allow_private) return {};
  const bool mapped_private = is_v4_mapped(o) && in_private_v4_range({o[12], o[13], o[14], o[15]});
  // The mask 0xc0 keeps the top two bits, which makes this fe80::/10: fe bf gives 0x80 and
  // matches, fe c0 gives 0xc0 and does not.
  if (mapped_private || o[0] == 0xfc || o[0] == 0xfd || (o[0] == 0xfe && (o[1] & 0xc0) == 0x80)) {
    return core::unexpected(UdpRelayError::other("private network egress not allowed"));
  }
  return {};
}

}  // namespace

core::Result<void, UdpRelayError> check_udp_target(const SocksAddr& target, bool allow_private_egress) {
  if (target.port() == 0) return core::unexpected(UdpRelayError(Kind::PortZero));
  if (target.is_domain()) return {};
  if (target.is_ipv4()) return check_v4(target.ipv4().octets, allow_private_egress);
  return check_v6(target.ipv6().octets, allow_private_egress);
}

core::Result<void, UdpRelayError> check_resolved_target(const core::IpAddr& address, uint16_t port,
                                                        bool allow_private_egress) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return check_udp_target(SocksAddr::from_target({core::TargetHost(core::IpAddr(v4)), port}), allow_private_egress);
  }
  return check_udp_target(SocksAddr::from_target({core::TargetHost(address), port}), allow_private_egress);
}

}  // namespace oxbrow::udp
