#pragma once
// An address as SOCKS5 carries it (RFC 1928 section 5): IPv4, host name or IPv6, with a port.
// The same wire form opens SOCKS5 requests and replies, SOCKS5 UDP datagrams and the
// Shadowsocks and Trojan headers, so they all read it here: `read` from a stream, `decode`
// from bytes already received.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "core/stream_io.hpp"
#include "core/target_addr.hpp"
#include "protocol/socks/error.hpp"

namespace oxbrow::protocol::socks {

// What is wrong with an address on the wire. Each caller turns it into its own protocol's
// error; the display texts describe the fault in the header's own terms.
class SocksAddrError {
 public:
  enum class Kind {
    Io, Empty, TruncatedIpv4, TruncatedDomainLength, TruncatedDomain, TruncatedIpv6, TruncatedPort,
    InvalidDomain, UnknownType,
  };

  SocksAddrError(Kind kind) : kind_(kind) {}
  static SocksAddrError io(core::IoError e) { SocksAddrError r(Kind::Io); r.io_ = std::move(e); return r; }
  static SocksAddrError invalid_domain(std::string reason) {
    SocksAddrError r(Kind::InvalidDomain);
    r.reason_ = std::move(reason);
    return r;
  }
  static SocksAddrError unknown_type(uint8_t atyp) { SocksAddrError r(Kind::UnknownType); r.atyp_ = atyp; return r; }

  Kind kind() const noexcept { return kind_; }
  bool is_truncated() const noexcept { return kind_ >= Kind::Empty && kind_ <= Kind::TruncatedPort; }
  // The address type byte of UnknownType.
  uint8_t atyp() const noexcept { return atyp_; }
  // The UTF-8 decoder's description of an InvalidDomain name.
  const std::string& reason() const noexcept { return reason_; }
  // The I/O error of Io.
  const core::IoError& io_error() const noexcept { return io_; }
  std::string to_string() const;

 private:
  Kind kind_;
  uint8_t atyp_ = 0;
  std::string reason_;
  core::IoError io_;
};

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
  struct Decoded;

  SocksAddr() : v_(Ipv4{}) {}
  SocksAddr(Ipv4 a) : v_(a) {}
  SocksAddr(Domain d) : v_(std::move(d)) {}
  SocksAddr(Ipv6 a) : v_(a) {}

  // A domain host stays a name, IP hosts stay addresses (no flow label, no scope).
  static SocksAddr from_target(const core::TargetAddr& target);
  // IPv4 and IPv6 stay addresses; a name is copied as a name, never parsed as an address.
  core::TargetAddr to_target() const;

  // The address at the front of `bytes` and how many bytes it takes; what follows is not
  // looked at. A zero-length name is an empty Domain; a name must be UTF-8, which is checked
  // once the whole address, port included, is there.
  static core::Result<Decoded, SocksAddrError> decode(std::span<const uint8_t> bytes);
  // Reads ATYP, the address and the port, each field completely. A stream that ends inside
  // the one-byte fields fails with "unexpected end of file", inside the address with "early
  // eof", inside the port with `port_eof` (the two SOCKS5 sides report that one differently).
  // An unknown ATYP fails before anything more is read; an invalid name after the port.
  static boost::asio::awaitable<core::Result<SocksAddr, SocksAddrError>> read(
      core::BoxedStream& stream, std::string_view port_eof = core::kEarlyEof);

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

struct SocksAddr::Decoded {
  SocksAddr address;
  std::size_t used = 0;
};

// The SOCKS5 error of a request's or reply's address; a bad name reads `invalid_domain_text`
// followed by the UTF-8 decoder's description.
Socks5Error socks5_error(const SocksAddrError& e, std::string_view invalid_domain_text);

std::ostream& operator<<(std::ostream& os, const SocksAddrError& e);

}  // namespace oxbrow::protocol::socks
