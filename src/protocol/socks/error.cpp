/*
 * Turns SOCKS5 and SOCKS4 errors into their display texts. Each conversion switches on the error's
 * kind and adds the one detail, if any, that the matching factory stored; the stream operators
 * print the same text.
 */
#include "protocol/socks/error.hpp"

#include <ostream>

#include <fmt/format.h>

namespace oxbrow::protocol::socks {

std::string Socks5Error::to_string() const {
  // There is no default label, so a compiler can warn when a new kind has no text; the empty
  // string after the switch is reached only by a value that is not a listed kind.
  switch (kind_) {
    // The dereference relies on every error of kind Io having `io_` set, which both the default
    // constructor and the `io` factory do.
    case Kind::Io: return "IO error: " + io_->to_string();
    // The byte prints as a decimal number, not a character: version 4 gives "unsupported SOCKS
    // version: 4".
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
    // Uses `size_` because a length beyond 255 does not fit in `byte_`.
    case Kind::DomainTooLong: return fmt::format("domain exceeds SOCKS5 255-byte limit: {}", size_);
  }
  return {};
}

std::string Socks4Error::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + io_->to_string();
    // Two hex digits with padding, so a byte of 5 reads "got 0x05".
    case Kind::InvalidVersion: return fmt::format("invalid SOCKS version: expected 0x04, got 0x{:02x}", byte_);
    case Kind::UnsupportedCommand: return fmt::format("unsupported command: 0x{:02x} (only CONNECT is supported)", byte_);
    case Kind::ConnectionRefused: return "connection refused by SOCKS server";
    case Kind::ConnectionFailed: return "connection failed: failed to connect to target";
    case Kind::FailedNoIdent: return "connection failed: no identifying userid accepted";
    case Kind::FailedDifferentUser: return "connection failed: different userid than expected";
    // Decimal, unlike the hex texts above: status 0x5e appears as 94.
    case Kind::UnknownStatus: return fmt::format("unknown reply status: {}", byte_);
    case Kind::UserIdTooLong: return "user ID exceeds maximum length of 255 bytes";
    case Kind::MalformedRequest: return "malformed request: " + text_;
    case Kind::DomainTooLong: return "domain name exceeds maximum length";
    case Kind::UnsupportedAddressType: return "unsupported address type for SOCKS4";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const Socks5Error& e) { return os << e.to_string(); }
std::ostream& operator<<(std::ostream& os, const Socks4Error& e) { return os << e.to_string(); }

}  // namespace oxbrow::protocol::socks
