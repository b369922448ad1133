/*
 * Declares the pair of functions that strip and add the SOCKS5 datagram header, with the packet
 * and error types they exchange. Both report failure through a result value, and the caller
 * supplies the buffers on both sides.
 */
#pragma once
// The SOCKS5 UDP request header (RFC 1928 section 7) around every datagram of an association.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "protocol/socks/socks_addr.hpp"

namespace oxbrow::protocol::socks {

// Inclusive limit: a datagram of exactly 65535 bytes is decoded, a longer one is PacketTooLarge.
inline constexpr std::size_t kMaxUdpPacket = 65535;

class UdpCodecError {
 public:
  enum class Kind {
    TooShort, BadReserved, FragmentationUnsupported, UnknownAddressType, BadDomainLength,
    MalformedDomain, MissingPort, PacketTooLarge,
  };
  // A default-constructed error reads as TooShort; there is no "no error" kind.
  constexpr UdpCodecError() noexcept : kind_(Kind::TooShort) {}
  constexpr UdpCodecError(Kind k) noexcept : kind_(k) {}
  static constexpr UdpCodecError unknown_address_type(uint8_t atyp) noexcept {
    UdpCodecError e(Kind::UnknownAddressType);
    e.atyp_ = atyp;
    return e;
  }
  static constexpr UdpCodecError packet_too_large(std::size_t len, std::size_t limit) noexcept {
    UdpCodecError e(Kind::PacketTooLarge);
    e.len_ = len;
    e.limit_ = limit;
    return e;
  }

  constexpr Kind kind() const noexcept { return kind_; }
  std::string to_string() const;
  // Compares the details too, so unknown address types 5 and 7 are unequal although their kind is
  // the same.
  constexpr bool operator==(const UdpCodecError&) const = default;

 private:
  Kind kind_;
  // Set only by `unknown_address_type`; the two sizes below are set only by `packet_too_large`.
  uint8_t atyp_ = 0;
  std::size_t len_ = 0;
  std::size_t limit_ = 0;
};

// The buffer passed to `decode_udp_packet` has to stay alive and unchanged while `payload` is in
// use.
struct UdpPacket {
  SocksAddr destination;
  // A view into the decoded datagram.
  std::span<const uint8_t> payload;
};

core::Result<UdpPacket, UdpCodecError> decode_udp_packet(std::span<const uint8_t> datagram);

// Clears `out` (keeping its capacity) and writes header and payload into it.
core::Result<void, UdpCodecError> encode_udp_packet(const SocksAddr& destination,
                                                    std::span<const uint8_t> payload,
                                                    std::vector<uint8_t>& out);

std::ostream& operator<<(std::ostream& os, const UdpCodecError& e);

}  // namespace oxbrow::protocol::socks
