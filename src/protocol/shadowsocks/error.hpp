/*
 * Holds one failure as a kind plus an optional payload, either a text or an I/O error. Errors are
 * built through static factories, since the constructors are private, and no factory fills both
 * payloads. Callers branch on the kind and read the payload through accessors that give an empty
 * text or a null pointer when there is none.
 */
#pragma once
// The error of every Shadowsocks and ShadowsocksR operation; its display text is the message.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace oxbrow::protocol::shadowsocks {

class ShadowsocksError {
 public:
  enum class Kind : uint8_t {
    Io, UnsupportedMethod, LegacyMethodUnsupported, SsrUnsupported, DecryptionFailed, EncryptionFailed,
    InvalidAddress, FrameTooLarge, InvalidKeyLength, InvalidOtaHmac, PasswordTooLong, Other,
  };

  static ShadowsocksError io(core::IoError e) {
    ShadowsocksError r(Kind::Io);
    r.io_ = std::move(e);
    return r;
  }
  static ShadowsocksError unsupported_method(std::string name) { return {Kind::UnsupportedMethod, std::move(name)}; }
  static ShadowsocksError legacy_method(std::string name) { return {Kind::LegacyMethodUnsupported, std::move(name)}; }
  static ShadowsocksError decryption_failed(std::string t) { return {Kind::DecryptionFailed, std::move(t)}; }
  static ShadowsocksError encryption_failed(std::string t) { return {Kind::EncryptionFailed, std::move(t)}; }
  static ShadowsocksError invalid_address(std::string t) { return {Kind::InvalidAddress, std::move(t)}; }
  static ShadowsocksError frame_too_large() { return ShadowsocksError(Kind::FrameTooLarge); }
  static ShadowsocksError other(std::string t) { return {Kind::Other, std::move(t)}; }
  // Sets no payload, so it suits the kinds without one; of(Kind::InvalidAddress) would print its
  // prefix with nothing behind it.
  static ShadowsocksError of(Kind k) { return ShadowsocksError(k); }

  Kind kind() const noexcept { return kind_; }
  // The payload of the variants that carry text.
  const std::string& text() const noexcept { return text_; }
  // Points into this object, so it is valid only while the error lives and is not reassigned.
  const core::IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  std::string to_string() const;
  // The variant name and its payload.
  std::string debug_string() const;
  // Compares kind, text and I/O error together, so two errors of one kind with different texts are
  // unequal.
  bool operator==(const ShadowsocksError&) const = default;

 private:
  explicit ShadowsocksError(Kind k) : kind_(k) {}
  ShadowsocksError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::optional<core::IoError> io_;
};

std::ostream& operator<<(std::ostream& os, const ShadowsocksError& e);

}  // namespace oxbrow::protocol::shadowsocks
