/*
 * Turns SOCKS4 and SOCKS5 errors into display text and checks that domain bytes are well-formed
 * UTF-8. The stream operators go through to_string(), so logs and boxed errors show the same
 * wording. The UTF-8 check yields a reason text or nothing, and the domain conversion puts that
 * reason into a malformed-message error. No state is shared between calls.
 */
#include "protocol/socks/errors.hpp"

#include <ostream>

#include <fmt/format.h>

namespace oxbrow::protocol::socks {

// Each kind reads just the payload member its message needs, so an Io error must be built with io_
// set: it is dereferenced without a check.
std::string Socks5Error::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + io_->to_string();
    case Kind::UnsupportedVersion: return fmt::format("unsupported SOCKS version: {}", byte_);
    case Kind::UnsupportedCommand: return fmt::format("unsupported command: {}", byte_);
    case Kind::UnsupportedAddressType: return fmt::format("unsupported address type: {}", byte_);
    case Kind::UnsupportedAuthMethod: return fmt::format("unsupported authentication method: {}", byte_);
    case Kind::AuthFailed: return "authentication failed";
    case Kind::CredentialsTooLong: return "credentials too long (max 255 bytes)";
    case Kind::ConnectionRefused: return "connection refused by SOCKS server";
    case Kind::ConnectionFailed: return "connection failed: " + text_;
    case Kind::MalformedMessage: return "malformed message: " + text_;
    case Kind::MethodNegotiationFailed: return "method negotiation failed";
    case Kind::UnexpectedEof: return "unexpected end of stream";
    case Kind::AddressTooLong: return "address too long";
    case Kind::InvalidReservedByte: return fmt::format("non-zero reserved byte: {}", byte_);
    case Kind::DomainTooLong: return fmt::format("domain exceeds SOCKS5 255-byte limit: {}", size_);
  }
  // The switch has no default label, which lets the compiler warn about a new kind without a case.
  // A value outside the enum ends here as empty text.
  return {};
}

std::string Socks4Error::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + io_->to_string();
    case Kind::InvalidVersion: return fmt::format("invalid SOCKS version: expected 0x04, got 0x{:02x}", byte_);
    case Kind::UnsupportedCommand: return fmt::format("unsupported command: 0x{:02x} (only CONNECT is supported)", byte_);
    case Kind::ConnectionRefused: return "connection refused by SOCKS server";
    case Kind::ConnectionFailed: return "connection failed: failed to connect to target";
    case Kind::FailedNoIdent: return "connection failed: no identifying userid accepted";
    case Kind::FailedDifferentUser: return "connection failed: different userid than expected";
    case Kind::UnknownStatus: return fmt::format("unknown reply status: {}", byte_);
    case Kind::UserIdTooLong: return "user ID exceeds maximum length of 255 bytes";
    case Kind::MalformedRequest: return "malformed request: " + text_;
    case Kind::DomainTooLong: return "domain name exceeds maximum length";
    case Kind::UnsupportedAddressType: return "unsupported address type for SOCKS4";
  }
  return {};
}

// Walks the bytes one sequence at a time and stops at the first fault, whose index is where the
// bad sequence starts, not the offending byte. Empty input is valid. Example: 41 C3 gives
// "incomplete utf-8 byte sequence from index 1".
std::optional<std::string> describe_utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  auto cont = [](unsigned char c) { return (c & 0xc0) == 0x80; };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // Bounds for the second byte. Some lead bytes narrow them: E0 and F0 to bar overlong forms, ED
    // to bar surrogates, F4 to stop at U+10FFFF. ED A0 80 therefore fails at its second byte.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      width = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      width = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      width = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    auto invalid = [&](std::size_t len) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
    };
    // Width stays 0 for a stray continuation byte, for C0 and C1, and for F5 and above.
    if (width == 0) return invalid(1);
    if (i + 1 >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (s[i + 1] < lo || s[i + 1] > hi) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      // The k bytes before this one were well formed, so they are the length reported: E2 82 41
      // gives 2 bytes from index 0.
      if (!cont(s[i + k])) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

// The bytes are copied into the result, so it does not depend on the caller's buffer.
core::Result<std::string, Socks5Error> reply_domain_from_utf8(std::string_view bytes) {
  if (auto why = describe_utf8_error(bytes)) {
    return core::unexpected(Socks5Error::malformed_message("invalid domain in reply: " + *why));
  }
  return std::string(bytes);
}

std::ostream& operator<<(std::ostream& os, const Socks5Error& e) { return os << e.to_string(); }
std::ostream& operator<<(std::ostream& os, const Socks4Error& e) { return os << e.to_string(); }

}  // namespace oxbrow::protocol::socks
