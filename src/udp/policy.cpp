#include "udp/policy.hpp"

#include <array>

#include <fmt/format.h>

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
  if (mapped_private || o[0] == 0xfc || o[0] == 0xfd || (o[0] == 0xfe && (o[1] & 0xc0) == 0x80)) {
    return core::unexpected(UdpRelayError::other("private network egress not allowed"));
  }
  return {};
}

std::optional<protocol::shadowsocks::ShadowsocksMethod> shadowsocks_method(const core::Hop& hop) {
  if (!hop.credentials) return std::nullopt;
  auto method = protocol::shadowsocks::parse_method(hop.credentials->username.expose());
  return method ? std::optional(*method) : std::nullopt;
}

bool qualifies_for_composition(const core::Hop& hop) {
  if (hop.protocols.size() != 1) return false;
  if (hop.protocols.front() == core::ProtocolKind::Socks5) return true;
  return hop.protocols.front() == core::ProtocolKind::Shadowsocks && shadowsocks_method(hop);
}

std::string protocol_list_label(const std::vector<core::ProtocolKind>& protocols) {
  std::vector<std::string_view> names;
  for (auto p : protocols) names.push_back(core::debug_name(p));
  return fmt::format("[{}]", fmt::join(names, ", "));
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

UdpUpstreamKind classify_udp_upstream(std::span<const core::Hop> hops) {
  using K = UdpUpstreamKind::Kind;
  UdpUpstreamKind out;
  if (hops.empty()) {
    out.label = "direct";
    return out;
  }
  if (hops.size() >= 2) {
    for (const auto& hop : hops) {
      if (!qualifies_for_composition(hop)) {
        out.kind = K::UnsupportedComposition;
        return out;
      }
    }
    out.kind = K::Composed;
    return out;
  }
  const core::Hop& hop = hops.front();
  if (hop.protocols.size() != 1) {
    out.label = protocol_list_label(hop.protocols);
    return out;
  }
  switch (hop.protocols.front()) {
    case core::ProtocolKind::Socks5:
      out.kind = K::Socks5;
      return out;
    case core::ProtocolKind::Shadowsocks: {
      const auto method = shadowsocks_method(hop);
      if (!method) {
        out.label = "Shadowsocks (missing credentials)";
        return out;
      }
      out.kind = K::Shadowsocks;
      out.method = *method;
      out.password = hop.credentials->password;
      return out;
    }
    case core::ProtocolKind::ShadowsocksR:
      out.label = "ShadowsocksR";
      return out;
    default:
      out.label = std::string(core::debug_name(hop.protocols.front()));
      return out;
  }
}

}  // namespace oxbrow::udp
