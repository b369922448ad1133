/*
 * Defines one error value for Trojan failures: a kind plus an optional text or I/O cause. Named
 * factories build it, so the detail stored matches the kind.
 */
#pragma once
// The Trojan error vocabulary; the display text is the user-visible message.

#include <optional>
#include <string>

#include "core/error.hpp"

namespace oxbrow::protocol::trojan {

class TrojanError {
 public:
  enum class Kind { Io, Tls, AuthFailed, ConnectionRefused, Protocol };

  static TrojanError io(core::IoError e) { TrojanError r(Kind::Io); r.io_ = std::move(e); return r; }
  static TrojanError tls(std::string text) { return with_text(Kind::Tls, std::move(text)); }
  static TrojanError auth_failed() { return TrojanError(Kind::AuthFailed); }
  static TrojanError connection_refused() { return TrojanError(Kind::ConnectionRefused); }
  static TrojanError protocol(std::string text) { return with_text(Kind::Protocol, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  // Empty for kinds other than Tls and Protocol.
  const std::string& text() const noexcept { return text_; }
  // Null unless the kind is Io; the pointer refers into this object and is valid only as long as
  // it lives.
  const core::IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  std::string to_string() const;

 private:
  // Private, so an Io error cannot be made without its cause.
  explicit TrojanError(Kind k) : kind_(k) {}
  static TrojanError with_text(Kind k, std::string t) { TrojanError r(k); r.text_ = std::move(t); return r; }
  Kind kind_;
  std::string text_;
  std::optional<core::IoError> io_;
};

}  // namespace oxbrow::protocol::trojan
