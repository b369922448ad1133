#pragma once
// The error of TLS option building, configuration building and handshakes. Its display is the
// user-facing message.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace oxbrow::tls {

class TlsTransportError {
 public:
  enum class Kind : std::uint8_t {
    Handshake, PemParse, NoCertificatesFound, NoPrivateKeyFound, MissingPrivateKey,
    MissingCertificateChain, RootStore, InvalidServerName, Io,
  };

  static TlsTransportError handshake(std::string message) { return {Kind::Handshake, std::move(message)}; }
  static TlsTransportError pem_parse(std::string message) { return {Kind::PemParse, std::move(message)}; }
  static TlsTransportError no_certificates_found() { return {Kind::NoCertificatesFound, {}}; }
  static TlsTransportError no_private_key_found() { return {Kind::NoPrivateKeyFound, {}}; }
  static TlsTransportError missing_private_key() { return {Kind::MissingPrivateKey, {}}; }
  static TlsTransportError missing_certificate_chain() { return {Kind::MissingCertificateChain, {}}; }
  static TlsTransportError root_store(std::string message) { return {Kind::RootStore, std::move(message)}; }
  static TlsTransportError invalid_server_name(std::string message) {
    return {Kind::InvalidServerName, std::move(message)};
  }
  static TlsTransportError io(core::IoError error) {
    TlsTransportError e{Kind::Io, {}};
    e.io_ = std::move(error);
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  // The payload text of the variants that carry one.
  const std::string& message() const noexcept { return message_; }
  const core::IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  std::string to_string() const;
  // The variant's name ("PemParse").
  std::string_view debug_name() const noexcept;

 private:
  TlsTransportError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::optional<core::IoError> io_;
};

std::ostream& operator<<(std::ostream& os, const TlsTransportError& e);

// The reason text of the most recent OpenSSL error on this thread (clearing the queue), or
// `fallback` when there is none.
std::string take_openssl_error(std::string_view fallback);

}  // namespace oxbrow::tls
