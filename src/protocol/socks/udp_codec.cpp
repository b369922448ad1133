/*
 * Converts between SOCKS5 UDP datagrams and a destination plus payload. Decoding checks the fixed
 * header, hands the address to `SocksAddr` and returns the rest as a view; encoding writes the
 * same layout back.
 */
#include "protocol/socks/udp_codec.hpp"

#include <ostream>

#include <fmt/format.h>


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

core::Result<UdpPacket, UdpCodecError> decode_udp_packet(std::span<const uint8_t> d) {
  using K = UdpCodecError::Kind;
  // Two reserved bytes, the fragment number and the address type must exist before they are
  // indexed.
  if (d.size() < 4) return core::unexpected(UdpCodecError(K::TooShort));
  if (d.size() > kMaxUdpPacket) return core::unexpected(UdpCodecError::packet_too_large(d.size(), kMaxUdpPacket));
  if (d[0] != 0 || d[1] != 0) return core::unexpected(UdpCodecError(K::BadReserved));
  if (d[2] != 0) return core::unexpected(UdpCodecError(K::FragmentationUnsupported));
  // Unlike the stream forms, a datagram may not name an empty host.
  if (d[3] == 0x03 && d.size() > 4 && d[4] == 0) return core::unexpected(UdpCodecError(K::BadDomainLength));
  auto decoded = SocksAddr::decode(d.subspan(3));
  if (!decoded) {
    const auto& e = decoded.error();
    // The decoder's errors are folded into datagram terms: what is neither truncation nor a bad
    // name is reported as an unknown address type.
    if (e.is_truncated()) return core::unexpected(UdpCodecError(K::TooShort));
    if (e.kind() == SocksAddrError::Kind::InvalidDomain) return core::unexpected(UdpCodecError(K::MalformedDomain));
    return core::unexpected(UdpCodecError::unknown_address_type(e.atyp()));
  }
  // `used` counts from the address type at offset 3. An IPv4 destination uses 1 + 4 + 2 = 7 bytes,
  // so the payload starts at 10; it may be empty.
  return UdpPacket{std::move(decoded->address), d.subspan(3 + decoded->used)};
}

core::Result<void, UdpCodecError> encode_udp_packet(const SocksAddr& destination,
                                                    std::span<const uint8_t> payload,
                                                    std::vector<uint8_t>& out) {
  // `payload` must not view `out`, whose contents are dropped here.
  out.clear();
  out.insert(out.end(), {0x00, 0x00, 0x00});
  // On failure `out` no longer holds its earlier contents and is not a datagram to send.
  if (!destination.encode_into(out)) return core::unexpected(UdpCodecError(UdpCodecError::Kind::MalformedDomain));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

std::ostream& operator<<(std::ostream& os, const UdpCodecError& e) { return os << e.to_string(); }

}  // namespace oxbrow::protocol::socks
