#pragma once
// Targets that clients name as text: HTTP CONNECT and absolute-URI authorities, HTTP/2
// CONNECT.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/target_addr.hpp"
#include "protocol/http/error.hpp"

namespace oxbrow::protocol::http {

class AuthorityError {
 public:
  explicit AuthorityError(std::string message) : message_(std::move(message)) {}
  const std::string& to_string() const noexcept { return message_; }
  const core::IoError* io_error() const noexcept { return nullptr; }

 private:
  std::string message_;
};

// "host:port" or "[v6]:port"; the port is required.
core::Result<core::TargetAddr, AuthorityError> parse_http_authority(std::string_view text);
// The same failures as HttpError::TargetParseError, for the CONNECT request line.
core::Result<core::TargetAddr, HttpError> parse_connect_authority(std::string_view text);
// An absolute URI's authority: without a port written the port is `default_port`, and after a
// bracketed address anything but ":" is ignored.
core::Result<core::TargetAddr, AuthorityError> parse_uri_authority(std::string_view text, uint16_t default_port);

// The pieces of an HTTP/2 CONNECT request URI that matter here.
struct H2ConnectUri {
  std::optional<std::string_view> authority;
  std::string_view path;
  bool has_scheme = false;
};
// A missing port means 443.
core::Result<core::TargetAddr, std::string> parse_http2_connect_authority(const H2ConnectUri& uri);

std::ostream& operator<<(std::ostream& os, const AuthorityError& e);

}  // namespace oxbrow::protocol::http
