/*
 * Defines one value type per SOCKS version that says why an operation failed. Named factories
 * build the errors, setting a kind together with the detail that kind carries, and readers check
 * the kind before using a detail. The conversion to text depends on the same pairing, so a new
 * kind needs a factory and a case there as well.
 */
#pragma once
// The SOCKS error vocabularies. Their display texts are the user-visible messages.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/result.hpp"

namespace oxbrow::protocol::socks {

// A kind plus separate detail fields, of which a factory fills at most one; the others keep their
// defaults. It is a plain value that owns its text and its I/O error.
class Socks5Error {
 public:
  // The version, command, address type, authentication method and reserved byte kinds carry the
  // offending byte; ConnectionFailed and MalformedMessage carry text, DomainTooLong a size and Io
  // the underlying error. The rest stand alone.
  enum class Kind {
    Io, UnsupportedVersion, UnsupportedCommand, UnsupportedAddressType, UnsupportedAuthMethod,
    AuthFailed, CredentialsTooLong, ConnectionRefused, ConnectionFailed, MalformedMessage,
    MethodNegotiationFailed, UnexpectedEof, AddressTooLong, InvalidReservedByte, DomainTooLong,
  };

  // An empty I/O error; lets the type sit in a Result<void, Socks5Error>.
  Socks5Error() : kind_(Kind::Io), io_(core::IoError()) {}
  // Takes over the I/O error, so its message survives inside the SOCKS error.
  static Socks5Error io(core::IoError e) { Socks5Error r(Kind::Io); r.io_ = std::move(e); return r; }
  static Socks5Error unsupported_version(uint8_t v) { return with_byte(Kind::UnsupportedVersion, v); }
  static Socks5Error unsupported_command(uint8_t c) { return with_byte(Kind::UnsupportedCommand, c); }
  static Socks5Error unsupported_address_type(uint8_t a) { return with_byte(Kind::UnsupportedAddressType, a); }
  static Socks5Error unsupported_auth_method(uint8_t m) { return with_byte(Kind::UnsupportedAuthMethod, m); }
  static Socks5Error auth_failed() { return Socks5Error(Kind::AuthFailed); }
  static Socks5Error credentials_too_long() { return Socks5Error(Kind::CredentialsTooLong); }
  static Socks5Error connection_refused() { return Socks5Error(Kind::ConnectionRefused); }
  static Socks5Error connection_failed(std::string t) { return with_text(Kind::ConnectionFailed, std::move(t)); }
  static Socks5Error malformed_message(std::string t) { return with_text(Kind::MalformedMessage, std::move(t)); }
  static Socks5Error method_negotiation_failed() { return Socks5Error(Kind::MethodNegotiationFailed); }
  static Socks5Error unexpected_eof() { return Socks5Error(Kind::UnexpectedEof); }
  static Socks5Error address_too_long() { return Socks5Error(Kind::AddressTooLong); }
  static Socks5Error invalid_reserved_byte(uint8_t b) { return with_byte(Kind::InvalidReservedByte, b); }
  // Stores the full length rather than a byte, since the lengths worth reporting are above 255.
  static Socks5Error domain_too_long(std::size_t len) { Socks5Error r(Kind::DomainTooLong); r.size_ = len; return r; }

  Kind kind() const noexcept { return kind_; }
  // Zero for kinds that carry no byte, but zero can also be a reported value, so check `kind()`
  // first.
  uint8_t byte() const noexcept { return byte_; }
  std::size_t size() const noexcept { return size_; }
  // Only the detail given to the factory; the prefix such as "connection failed: " is added by
  // `to_string`.
  const std::string& text() const noexcept { return text_; }
  // Null unless the kind is Io. The pointer refers into this object, so it must not outlive it,
  // nor be taken from a temporary and kept.
  const core::IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  std::string to_string() const;

 private:
  // Private, so that code outside goes through the factories and cannot set a kind without its
  // detail.
  explicit Socks5Error(Kind k) : kind_(k) {}
  static Socks5Error with_byte(Kind k, uint8_t b) { Socks5Error r(k); r.byte_ = b; return r; }
  static Socks5Error with_text(Kind k, std::string t) { Socks5Error r(k); r.text_ = std::move(t); return r; }
  Kind kind_;
  uint8_t byte_ = 0;
  std::size_t size_ = 0;
  std::string text_;
  // Set exactly for kind Io; `to_string` dereferences it for that kind without a check.
  std::optional<core::IoError> io_;
};

// The SOCKS4 counterpart, built on the same pairing of kind and detail. It has no size field: its
// two length errors carry no measured length.
class Socks4Error {
 public:
  // InvalidVersion, UnsupportedCommand and UnknownStatus carry a byte, MalformedRequest carries
  // text and Io the underlying error.
  enum class Kind {
    Io, InvalidVersion, UnsupportedCommand, ConnectionRefused, ConnectionFailed, FailedNoIdent,
    FailedDifferentUser, UnknownStatus, UserIdTooLong, MalformedRequest, DomainTooLong,
    UnsupportedAddressType,
  };

  // An empty I/O error; lets the type sit in a Result<void, Socks4Error>.
  Socks4Error() : kind_(Kind::Io), io_(core::IoError()) {}
  static Socks4Error io(core::IoError e) { Socks4Error r(Kind::Io); r.io_ = std::move(e); return r; }
  static Socks4Error invalid_version(uint8_t v) { return with_byte(Kind::InvalidVersion, v); }
  static Socks4Error unsupported_command(uint8_t c) { return with_byte(Kind::UnsupportedCommand, c); }
  static Socks4Error connection_refused() { return Socks4Error(Kind::ConnectionRefused); }
  // Takes no text, unlike the SOCKS5 factory of this name; the message is fixed.
  static Socks4Error connection_failed() { return Socks4Error(Kind::ConnectionFailed); }
  static Socks4Error failed_no_ident() { return Socks4Error(Kind::FailedNoIdent); }
  static Socks4Error failed_different_user() { return Socks4Error(Kind::FailedDifferentUser); }
  // Keeps the raw status from the reply, so a code without a kind of its own can still be
  // reported.
  static Socks4Error unknown_status(uint8_t s) { return with_byte(Kind::UnknownStatus, s); }
  static Socks4Error user_id_too_long() { return Socks4Error(Kind::UserIdTooLong); }
  // The one SOCKS4 kind with text, filled in here directly instead of through a helper.
  static Socks4Error malformed_request(std::string t) { Socks4Error r(Kind::MalformedRequest); r.text_ = std::move(t); return r; }
  static Socks4Error domain_too_long() { return Socks4Error(Kind::DomainTooLong); }
  static Socks4Error unsupported_address_type() { return Socks4Error(Kind::UnsupportedAddressType); }

  Kind kind() const noexcept { return kind_; }
  uint8_t byte() const noexcept { return byte_; }
  const std::string& text() const noexcept { return text_; }
  // Null for every kind but Io, and valid only as long as this object.
  const core::IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  std::string to_string() const;

 private:
  explicit Socks4Error(Kind k) : kind_(k) {}
  static Socks4Error with_byte(Kind k, uint8_t b) { Socks4Error r(k); r.byte_ = b; return r; }
  Kind kind_;
  uint8_t byte_ = 0;
  std::string text_;
  // As in the SOCKS5 type, must be set whenever the kind is Io.
  std::optional<core::IoError> io_;
};

std::ostream& operator<<(std::ostream& os, const Socks5Error& e);
std::ostream& operator<<(std::ostream& os, const Socks4Error& e);

}  // namespace oxbrow::protocol::socks
