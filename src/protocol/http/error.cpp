/*
 * Renders an HttpError as one line of text. The kind picks the message, and the kinds that carry a
 * payload append their text, status or I/O error to a fixed prefix; the stream operator goes
 * through the same function, so both give identical output.
 */
#include "protocol/http/error.hpp"

#include <ostream>

#include <fmt/format.h>

namespace oxbrow::protocol::http {

// Kind::Io dereferences io_, so an error of that kind must hold an I/O error, as the default
// constructor and HttpError::io() ensure.
std::string HttpError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + io_->to_string();
    case Kind::MalformedRequest: return "malformed request: " + text_;
    case Kind::MalformedResponse: return "malformed response: " + text_;
    case Kind::UnsupportedVersion: return "unsupported HTTP version: " + text_;
    case Kind::MissingHeader: return "missing required header: " + text_;
    case Kind::InvalidHeaderValue: return "invalid header value: " + text_;
    case Kind::HeaderTooLarge: return "header too large";
    case Kind::TooManyHeaders: return "too many header lines";
    case Kind::TargetParseError: return "target address parse error: " + text_;
    // The code is written into the text because status_ is filled only for UnexpectedStatus.
    case Kind::AuthRequired: return "authentication required (407 Proxy Authentication Required)";
    case Kind::AuthFailed: return "authentication failed (403 Forbidden)";
    case Kind::ConnectionRefused: return "connection refused by upstream";
    case Kind::GatewayTimeout: return "gateway timeout (504)";
    case Kind::BadGateway: return "bad gateway (502)";
    // A status of 418 gives "unexpected status code: 418".
    case Kind::UnexpectedStatus: return fmt::format("unexpected status code: {}", status_);
    case Kind::Upstream: return "upstream error: " + text_;
    case Kind::InvalidContentLength: return "invalid Content-Length header";
    case Kind::ConflictingContentLength: return "conflicting Content-Length values";
    case Kind::TransferEncodingWithContentLength: return "Transfer-Encoding with Content-Length is not allowed";
    case Kind::UnsupportedTransferEncoding: return "unsupported transfer encoding: " + text_;
    case Kind::ChunkedNotFinal: return "chunked transfer encoding must be the final coding";
    case Kind::InvalidCredentials: return "invalid credentials: control characters not allowed";
    case Kind::ExpectationFailed: return "HTTP expectation is not supported";
    case Kind::UpgradeUnsupported: return "HTTP protocol upgrade is not supported";
    case Kind::TooManyInformationalResponses: return "too many informational responses";
  }
  // Reached only if kind_ holds a value outside the enumeration; the result is then an empty
  // string.
  return {};
}

std::ostream& operator<<(std::ostream& os, const HttpError& e) { return os << e.to_string(); }

}  // namespace oxbrow::protocol::http
