/*
 * Holds one kind plus the detail that goes with it. The constructor is private, so new errors come
 * from the named factories, which keep kind and detail in step; fields that a kind does not use
 * stay at their defaults.
 */
#pragma once
// The error of every reverse-tunnel operation; the display text is the user-visible message.

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace oxbrow::protocol::reverse {

class ReverseError {
 public:
  enum class Kind { AuthenticationFailed, AuthenticationRequired, ConnectionClosed, BindNotAllowed, InvalidConfig, Tls, Io };

  static ReverseError authentication_failed() { return ReverseError(Kind::AuthenticationFailed); }
  static ReverseError authentication_required() { return ReverseError(Kind::AuthenticationRequired); }
  static ReverseError connection_closed() { return ReverseError(Kind::ConnectionClosed); }
  static ReverseError bind_not_allowed(boost::asio::ip::tcp::endpoint address) {
    ReverseError e(Kind::BindNotAllowed);
    e.address_ = address;
    return e;
  }
  static ReverseError invalid_config(std::string text) { return with_text(Kind::InvalidConfig, std::move(text)); }
  static ReverseError tls(std::string text) { return with_text(Kind::Tls, std::move(text)); }
  static ReverseError io(core::IoError error) {
    ReverseError e(Kind::Io);
    e.io_ = std::move(error);
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  // Empty unless the kind is InvalidConfig or Tls; the rendered message comes from `to_string`.
  const std::string& text() const noexcept { return text_; }
  // Points into this object, so it is valid only while the error lives; null for each kind but Io.
  const core::IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  std::string to_string() const;

 private:
  explicit ReverseError(Kind kind) : kind_(kind) {}
  static ReverseError with_text(Kind kind, std::string text) {
    ReverseError e(kind);
    e.text_ = std::move(text);
    return e;
  }
  Kind kind_;
  std::string text_;
  // Set for BindNotAllowed alone, and read only when the message is made.
  boost::asio::ip::tcp::endpoint address_;
  std::optional<core::IoError> io_;
};

// "a.b.c.d:port" or "[v6]:port", as addresses appear in messages and log fields.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace oxbrow::protocol::reverse
