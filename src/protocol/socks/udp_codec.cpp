#include "protocol/socks/udp_codec.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "core/encoding.hpp"

namespace oxbrow::protocol::socks {

std::string UdpCodecError::to_string() const {
  switch (kind_) {
    case Kind::TooShort: return "packet too short";
    case Kind::BadReserved: return "non-zero reserved field";
    case Kind::FragmentationUnsupported: return "fragmentation not supported";
    case Kind::UnknownAddressType: return fmt::format("unknown address type: {}", atyp_);
    case Kind::BadDomainLength: return "zero domain length";
    case Kind::MalformedDomain: return "malformed domain name";
    case Kind::MissingPort: return "missing port";
    case Kind::PacketTooLarge: return fmt::format("packet too large: {} > {}", len_, limit_);
  }
  return {};
}

namespace {
uint16_t port_at(std::span<const uint8_t> d, std::size_t at) {
  return static_cast<uint16_t>((d[at] << 8) | d[at + 1]);
}
}  // namespace

core::Result<UdpPacket, UdpCodecError> decode_udp_packet(std::span<const uint8_t> d) {
  using K = UdpCodecError::Kind;
  if (d.size() < 4) return core::unexpected(UdpCodecError(K::TooShort));
  if (d.size() > kMaxUdpPacket) return core::unexpected(UdpCodecError::packet_too_large(d.size(), kMaxUdpPacket));
  if (d[0] != 0 || d[1] != 0) return core::unexpected(UdpCodecError(K::BadReserved));
  if (d[2] != 0) return core::unexpected(UdpCodecError(K::FragmentationUnsupported));
  switch (d[3]) {
    case 0x01: {
      if (d.size() < 10) return core::unexpected(UdpCodecError(K::TooShort));
      SocksAddr::Ipv4 a;
      std::copy_n(d.begin() + 4, 4, a.octets.begin());
      a.port = port_at(d, 8);
      return UdpPacket{a, d.subspan(10)};
    }
    case 0x03: {
      if (d.size() == 4) return core::unexpected(UdpCodecError(K::TooShort));
      const std::size_t n = d[4];
      if (n == 0) return core::unexpected(UdpCodecError(K::BadDomainLength));
      if (d.size() < n + 7) return core::unexpected(UdpCodecError(K::TooShort));
      std::string name(reinterpret_cast<const char*>(d.data() + 5), n);
      if (!core::is_valid_utf8(name)) return core::unexpected(UdpCodecError(K::MalformedDomain));
      const uint16_t port = port_at(d, 5 + n);
      return UdpPacket{SocksAddr::Domain{std::move(name), port}, d.subspan(7 + n)};
    }
    case 0x04: {
      if (d.size() < 22) return core::unexpected(UdpCodecError(K::TooShort));
      SocksAddr::Ipv6 a;
      std::copy_n(d.begin() + 4, 16, a.octets.begin());
      a.port = port_at(d, 20);
      return UdpPacket{a, d.subspan(22)};
    }
    default: return core::unexpected(UdpCodecError::unknown_address_type(d[3]));
  }
}

core::Result<void, UdpCodecError> encode_udp_packet(const SocksAddr& destination,
                                                    std::span<const uint8_t> payload,
                                                    std::vector<uint8_t>& out) {
  out.clear();
  out.insert(out.end(), {0x00, 0x00, 0x00});
  if (!destination.encode_into(out)) return core::unexpected(UdpCodecError(UdpCodecError::Kind::MalformedDomain));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

std::ostream& operator<<(std::ostream& os, const UdpCodecError& e) { return os << e.to_string(); }

}  // namespace oxbrow::protocol::socks
