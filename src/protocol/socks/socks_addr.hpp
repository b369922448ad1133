#pragma once
// An address as SOCKS5 carries it (RFC 1928 section 5): IPv4, host name or IPv6, with a port.

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/target_addr.hpp"
#include "protocol/socks/errors.hpp"

namespace oxbrow::protocol::socks {

class SocksAddr {
 public:
  struct Ipv4 {
    std::array<uint8_t, 4> octets{};
    uint16_t port = 0;
    bool operator==(const Ipv4&) const = default;
  };
  // Kept exactly as received or given: no case folding, no trailing-dot removal.
  struct Domain {
    std::string name;
    uint16_t port = 0;
    bool operator==(const Domain&) const = default;
  };
  struct Ipv6 {
    std::array<uint8_t, 16> octets{};
    uint16_t port = 0;
    bool operator==(const Ipv6&) const = default;
  };

  SocksAddr() : v_(Ipv4{}) {}
  SocksAddr(Ipv4 a) : v_(a) {}
  SocksAddr(Domain d) : v_(std::move(d)) {}
  SocksAddr(Ipv6 a) : v_(a) {}

  // A domain host stays a name, IP hosts stay addresses (no flow label, no scope).
  static SocksAddr from_target(const core::TargetAddr& target);

  bool is_ipv4() const noexcept { return v_.index() == 0; }
  bool is_domain() const noexcept { return v_.index() == 1; }
  bool is_ipv6() const noexcept { return v_.index() == 2; }
  const Ipv4& ipv4() const { return std::get<Ipv4>(v_); }
  const Domain& domain() const { return std::get<Domain>(v_); }
  const Ipv6& ipv6() const { return std::get<Ipv6>(v_); }
  uint16_t port() const noexcept;

  // ATYP, address, port big-endian. Fails only for a host name over 255 bytes.
  core::Result<std::vector<uint8_t>, Socks5Error> encode() const;
  // Appends the wire form to `out`; on failure `out` is left unchanged.
  core::Result<void, Socks5Error> encode_into(std::vector<uint8_t>& out) const;
  // The host without the port; IPv6 as eight uncompressed four-digit groups in brackets.
  std::string host_string() const;

  bool operator==(const SocksAddr&) const = default;

 private:
  std::variant<Ipv4, Domain, Ipv6> v_;
};

}  // namespace oxbrow::protocol::socks
