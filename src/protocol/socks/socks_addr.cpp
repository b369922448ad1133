/*
 * Converts SOCKS5 addresses between wire bytes, SocksAddr and TargetAddr. The wire form is a type
 * byte, the address and a big-endian port. Reading from a stream collects exactly those bytes and
 * hands them to decode(), so parsing and UTF-8 checking exist once. Encoding appends to a caller's
 * buffer, which lets replies and requests put their own header in front. Domain length is checked
 * on encoding, not when a SocksAddr is made from a target.
 */
#include "protocol/socks/socks_addr.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "core/encoding.hpp"

namespace oxbrow::protocol::socks {

namespace net = boost::asio;

namespace {

constexpr uint8_t kAtypIpv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIpv6 = 0x04;
// ATYP, the longest address (a length byte and 255 name bytes) and the port.
constexpr std::size_t kMaxWireSize = 1 + 1 + 255 + 2;

// High byte first, whatever the host's byte order: 443 is written as 01 BB.
void put_port(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xff));
}

// Does no bounds check; the caller must ensure that at + 1 is inside the span.
uint16_t port_at(std::span<const uint8_t> bytes, std::size_t at) {
  return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Skips the type byte, copies the octets and reads the port after them. The second value is the
// number of bytes used: 7 for IPv4, 19 for IPv6. The caller must have checked that many are
// present.
template <class Address>
SocksAddr::Decoded fixed_address(std::span<const uint8_t> bytes) {
  Address a;
  std::copy_n(bytes.begin() + 1, a.octets.size(), a.octets.begin());
  a.port = port_at(bytes, 1 + a.octets.size());
  return {a, 1 + a.octets.size() + 2};
}

}  // namespace

std::string SocksAddrError::to_string() const {
  switch (kind_) {
    case Kind::Io: return io_.to_string();
    case Kind::Empty: return "empty data";
    case Kind::TruncatedIpv4: return "truncated IPv4 address";
    case Kind::TruncatedDomainLength: return "truncated domain length";
    case Kind::TruncatedDomain: return "truncated domain";
    case Kind::TruncatedIpv6: return "truncated IPv6 address";
    case Kind::TruncatedPort: return "truncated port";
    case Kind::InvalidDomain: return "invalid UTF-8: " + reason_;
    case Kind::UnknownType: return fmt::format("unknown ATYP: 0x{:02x}", atyp_);
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const SocksAddrError& e) { return os << e.to_string(); }

// Maps an address error to the protocol error, with the caller's text in front of a bad domain's
// reason. Errors from read() other than the two named kinds are stream errors, because it passes
// decode() a complete address.
Socks5Error socks5_error(const SocksAddrError& e, std::string_view invalid_domain_text) {
  switch (e.kind()) {
    case SocksAddrError::Kind::UnknownType: return Socks5Error::unsupported_address_type(e.atyp());
    case SocksAddrError::Kind::InvalidDomain:
      return Socks5Error::malformed_message(std::string(invalid_domain_text) + e.reason());
    default: return Socks5Error::io(e.io_error());
  }
}

SocksAddr SocksAddr::from_target(const core::TargetAddr& target) {
  if (target.host.is_domain()) return Domain{target.host.domain_name(), target.port};
  const auto& ip = target.host.ip();
  if (ip.is_v4()) return Ipv4{ip.to_v4().to_bytes(), target.port};
  return Ipv6{ip.to_v6().to_bytes(), target.port};
}

core::TargetAddr SocksAddr::to_target() const {
  if (is_domain()) return {core::TargetHost::domain(domain().name), port()};
  if (is_ipv4()) return {core::TargetHost(core::Ipv4Addr(ipv4().octets)), port()};
  return {core::TargetHost(core::Ipv6Addr(ipv6().octets)), port()};
}

// Size checks go from the front of the message to its end, so the error names the first part that
// is cut off. Bytes after the address are allowed; the returned count tells the caller where they
// start.
core::Result<SocksAddr::Decoded, SocksAddrError> SocksAddr::decode(std::span<const uint8_t> bytes) {
  using K = SocksAddrError::Kind;
  if (bytes.empty()) return core::unexpected(SocksAddrError(K::Empty));
  switch (bytes[0]) {
    case kAtypIpv4:
      // Type byte plus 4 octets is 5; the port brings it to 7.
      if (bytes.size() < 5) return core::unexpected(SocksAddrError(K::TruncatedIpv4));
      if (bytes.size() < 7) return core::unexpected(SocksAddrError(K::TruncatedPort));
      return fixed_address<Ipv4>(bytes);
    case kAtypIpv6:
      if (bytes.size() < 17) return core::unexpected(SocksAddrError(K::TruncatedIpv6));
      if (bytes.size() < 19) return core::unexpected(SocksAddrError(K::TruncatedPort));
      return fixed_address<Ipv6>(bytes);
    case kAtypDomain: {
      if (bytes.size() < 2) return core::unexpected(SocksAddrError(K::TruncatedDomainLength));
      const std::size_t n = bytes[1];
      // The type and length bytes come before the name and the port after it. For "abc" n is 3, so
      // the name needs 5 bytes and the whole address 7.
      if (bytes.size() < n + 2) return core::unexpected(SocksAddrError(K::TruncatedDomain));
      if (bytes.size() < n + 4) return core::unexpected(SocksAddrError(K::TruncatedPort));
      std::string name(reinterpret_cast<const char*>(bytes.data() + 2), n);
      if (auto why = core::describe_utf8_error(name)) return core::unexpected(SocksAddrError::invalid_domain(std::move(*why)));
      return Decoded{Domain{std::move(name), port_at(bytes, 2 + n)}, n + 4};
    }
    default: return core::unexpected(SocksAddrError::unknown_type(bytes[0]));
  }
}

// Takes no byte beyond the port, so whatever the peer sends next stays in the stream. The caller
// supplies the message for a stream that ends at the port.
net::awaitable<core::Result<SocksAddr, SocksAddrError>> SocksAddr::read(core::BoxedStream& stream,
                                                                        std::string_view port_eof) {
  std::array<uint8_t, kMaxWireSize> wire{};
  auto field = [&](std::size_t at, std::size_t n, std::string_view eof_text) {
    return core::read_exact(stream, std::span(wire.data() + at, n), eof_text);
  };
  auto got = co_await field(0, 1, core::kUnexpectedEof);
  if (!got) co_return core::unexpected(SocksAddrError::io(std::move(got).error()));
  std::size_t at = 1;
  std::size_t length = 0;
  switch (wire[0]) {
    case kAtypIpv4: length = 4; break;
    case kAtypIpv6: length = 16; break;
    case kAtypDomain:
      // The length byte goes to index 1, and the increment leaves at on 2, where the name begins.
      got = co_await field(at++, 1, core::kUnexpectedEof);
      if (!got) co_return core::unexpected(SocksAddrError::io(std::move(got).error()));
      length = wire[1];
      break;
    // The length of an unknown type can't be known, so nothing more is read.
    default: co_return core::unexpected(SocksAddrError::unknown_type(wire[0]));
  }
  got = co_await field(at, length, core::kEarlyEof);
  if (!got) co_return core::unexpected(SocksAddrError::io(std::move(got).error()));
  got = co_await field(at + length, 2, port_eof);
  if (!got) co_return core::unexpected(SocksAddrError::io(std::move(got).error()));
  // The span ends right after the port. At most it is 2 + 255 + 2 = 259 bytes, the size of the
  // buffer. With all parts present, an invalid domain is the one error decode() can still find.
  auto decoded = decode(std::span(wire.data(), at + length + 2));
  if (!decoded) co_return core::unexpected(std::move(decoded).error());
  co_return std::move(decoded->address);
}

uint16_t SocksAddr::port() const noexcept {
  return std::visit([](const auto& a) { return a.port; }, v_);
}

// Appends after what out already holds. On failure out is unchanged, because the length is checked
// before the first push.
core::Result<void, Socks5Error> SocksAddr::encode_into(std::vector<uint8_t>& out) const {
  if (is_ipv4()) {
    out.push_back(kAtypIpv4);
    out.insert(out.end(), ipv4().octets.begin(), ipv4().octets.end());
  } else if (is_ipv6()) {
    out.push_back(kAtypIpv6);
    out.insert(out.end(), ipv6().octets.begin(), ipv6().octets.end());
  } else {
    const auto& name = domain().name;
    if (name.size() > 255) return core::unexpected(Socks5Error::domain_too_long(name.size()));
    out.push_back(kAtypDomain);
    // The cast loses nothing, as the size is at most 255 here.
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  put_port(out, port());
  return {};
}

core::Result<std::vector<uint8_t>, Socks5Error> SocksAddr::encode() const {
  std::vector<uint8_t> out;
  // A domain needs its name plus type, length and two port bytes. 19 is the IPv6 size, which also
  // covers IPv4.
  out.reserve(is_domain() ? domain().name.size() + 4 : 19);
  auto done = encode_into(out);
  if (!done) return core::unexpected(std::move(done).error());
  return out;
}

// IPv6 is put in brackets and written in full, without shortening zeros: ::1 becomes
// [0000:0000:0000:0000:0000:0000:0000:0001]. Comparing this text with a shortened form would fail.
std::string SocksAddr::host_string() const {
  if (is_ipv4()) {
    const auto& o = ipv4().octets;
    return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
  }
  if (is_domain()) return domain().name;
  const auto& o = ipv6().octets;
  std::string text = "[";
  for (std::size_t i = 0; i < 16; i += 2) {
    if (i != 0) text += ':';
    text += fmt::format("{:02x}{:02x}", o[i], o[i + 1]);
  }
  text += ']';
  return text;
}

}  // namespace oxbrow::protocol::socks
