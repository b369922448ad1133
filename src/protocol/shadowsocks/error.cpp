/*
 * Turns an error into text in two forms: a message for display, and a debug form that shows the
 * variant name with its payload quoted. Both select on the kind alone, and the Io kind takes its
 * text from the wrapped I/O error rather than from the string payload. The stream operator prints
 * the display form.
 */
#include "protocol/shadowsocks/error.hpp"

#include <array>
#include <ostream>

#include <fmt/format.h>

namespace oxbrow::protocol::shadowsocks {

std::string ShadowsocksError::to_string() const {
  switch (kind_) {
    // An error made by of(Kind::Io) holds no I/O error, so the detail is then empty instead of
    // dereferencing an empty optional.
    case Kind::Io: return "IO error: " + (io_ ? io_->to_string() : std::string());
    case Kind::UnsupportedMethod: return "unsupported method: " + text_;
    case Kind::LegacyMethodUnsupported:
      return fmt::format(
          "legacy stream cipher '{}' is not supported; use an AEAD method (aes-128-gcm, aes-256-gcm, "
          "chacha20-ietf-poly1305)",
          text_);
    case Kind::SsrUnsupported: return "ShadowsocksR (SSR) compatibility is unavailable in this build";
    case Kind::DecryptionFailed: return "decryption failed: " + text_;
    case Kind::EncryptionFailed: return "encryption failed: " + text_;
    case Kind::InvalidAddress: return "invalid address: " + text_;
    case Kind::FrameTooLarge: return "frame too large";
    case Kind::InvalidKeyLength: return "invalid key length";
    case Kind::InvalidOtaHmac: return "invalid legacy Shadowsocks OTA HMAC";
    case Kind::PasswordTooLong: return "password too long";
    case Kind::Other: return text_;
  }
  return text_;
}

std::string ShadowsocksError::debug_string() const {
  // Indexed by the numeric value of the kind, so the names must stay in the order of the
  // enumerators, and a new kind needs an entry and a larger size.
  static constexpr std::array<const char*, 12> kNames = {
      "Io", "UnsupportedMethod", "LegacyMethodUnsupported", "SsrUnsupported", "DecryptionFailed", "EncryptionFailed",
      "InvalidAddress", "FrameTooLarge", "InvalidKeyLength", "InvalidOtaHmac", "PasswordTooLong", "Other"};
  const char* name = kNames[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::Io) return fmt::format("{}({:?})", name, io_ ? io_->to_string() : std::string());
  switch (kind_) {
    case Kind::SsrUnsupported:
    case Kind::FrameTooLarge:
    case Kind::InvalidKeyLength:
    case Kind::InvalidOtaHmac:
    case Kind::PasswordTooLong: return name;
    default: return fmt::format("{}({:?})", name, text_);
  }
}

std::ostream& operator<<(std::ostream& os, const ShadowsocksError& e) { return os << e.to_string(); }

}  // namespace oxbrow::protocol::shadowsocks
