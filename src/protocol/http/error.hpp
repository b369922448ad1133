/*
 * Describes an HTTP failure as a kind plus at most one payload: a text, a status number or an I/O
 * error. Named factories build the kinds that carry a payload, and the implicit constructor from
 * Kind covers those without one. Callers branch on kind() and then read the accessor that belongs
 * to it.
 */
#pragma once
// The HTTP library's error. Its display text is the message for logs and reports; it is
// never sent to a client.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace oxbrow::protocol::http {

// kind_ decides which payload has a meaning; the others keep their defaults: empty text, status 0,
// no I/O error.
class HttpError {
 public:
  // A new kind also needs its message in to_string(), which otherwise returns an empty string for
  // it.
  enum class Kind {
    Io, MalformedRequest, MalformedResponse, UnsupportedVersion, MissingHeader,
    InvalidHeaderValue, HeaderTooLarge, TooManyHeaders, TargetParseError, AuthRequired,
    AuthFailed, ConnectionRefused, GatewayTimeout, BadGateway, UnexpectedStatus, Upstream,
    InvalidContentLength, ConflictingContentLength, TransferEncodingWithContentLength,
    UnsupportedTransferEncoding, ChunkedNotFinal, InvalidCredentials, ExpectationFailed,
    UpgradeUnsupported, TooManyInformationalResponses,
  };

  // An empty I/O error; lets the type sit in a Result<void, HttpError>.
  HttpError() : kind_(Kind::Io), io_(core::IoError()) {}
  // The variants without payload.
  HttpError(Kind k) : kind_(k) {}
  static HttpError io(core::IoError e) { HttpError r(Kind::Io); r.io_ = std::move(e); return r; }
  static HttpError malformed_request(std::string t) { return with_text(Kind::MalformedRequest, std::move(t)); }
  static HttpError malformed_response(std::string t) { return with_text(Kind::MalformedResponse, std::move(t)); }
  static HttpError unsupported_version(std::string t) { return with_text(Kind::UnsupportedVersion, std::move(t)); }
  static HttpError missing_header(std::string t) { return with_text(Kind::MissingHeader, std::move(t)); }
  static HttpError invalid_header_value(std::string t) { return with_text(Kind::InvalidHeaderValue, std::move(t)); }
  static HttpError target_parse_error(std::string t) { return with_text(Kind::TargetParseError, std::move(t)); }
  static HttpError upstream(std::string t) { return with_text(Kind::Upstream, std::move(t)); }
  // Takes the bare coding, such as "gzip"; to_string() puts the explanation in front.
  static HttpError unsupported_transfer_encoding(std::string coding) {
    return with_text(Kind::UnsupportedTransferEncoding, std::move(coding));
  }
  // The one factory that sets status_.
  static HttpError unexpected_status(uint16_t status) {
    HttpError r(Kind::UnexpectedStatus);
    r.status_ = status;
    return r;
  }

  Kind kind() const noexcept { return kind_; }
  // The text payload (also the coding of UnsupportedTransferEncoding).
  const std::string& text() const noexcept { return text_; }
  // Zero for each kind except UnexpectedStatus, even where the message names a code such as 407.
  uint16_t status() const noexcept { return status_; }
  // Null unless an I/O error is held. The pointer refers into this object, so it must not outlive
  // it.
  const core::IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  std::string to_string() const;

 private:
  // Private, so a text can be attached only through the named factories above.
  static HttpError with_text(Kind k, std::string t) { HttpError r(k); r.text_ = std::move(t); return r; }
  Kind kind_;
  std::string text_;
  uint16_t status_ = 0;
  std::optional<core::IoError> io_;
};

std::ostream& operator<<(std::ostream& os, const HttpError& e);

}  // namespace oxbrow::protocol::http
