/*
 * Gives each UDP mode its configuration name; a value outside the enumeration leaves the switch
 * and gets the SOCKS5 name as well.
 */
#include "config/compiled.hpp"

namespace oxbrow::config {

std::string_view to_string(UdpMode mode) noexcept {
  switch (mode) {
    case UdpMode::Socks5UdpAssociate: return "socks5_udp_associate";
    case UdpMode::StandaloneVexoUdp: return "standalone_vexo_udp";
    case UdpMode::ShadowsocksUdp: return "shadowsocks_udp";
    case UdpMode::UdpEcho: return "echo";
    case UdpMode::UdpFixedTarget: return "fixed_target";
  }
  return "socks5_udp_associate";
}

}  // namespace oxbrow::config
