/*
 * Renders a TlsTransportError as user text or as a bare variant name, and reduces OpenSSL's
 * per-thread error queue to one string. Both switches go by kind_ alone, which also decides
 * whether message_ or io_ supplies the detail.
 */
#include "tls/error.hpp"

#include <ostream>

#include <openssl/err.h>

namespace oxbrow::tls {

std::string TlsTransportError::to_string() const {
  switch (kind_) {
    case Kind::Handshake: return "TLS handshake failed: " + message_;
    case Kind::PemParse: return "PEM parsing error: " + message_;
    case Kind::NoCertificatesFound: return "no certificates found in PEM data";
    case Kind::NoPrivateKeyFound: return "no private key found in PEM data";
    case Kind::MissingPrivateKey: return "private key is required but not provided";
    case Kind::MissingCertificateChain: return "certificate chain is required but not provided";
    case Kind::RootStore: return "root certificate store error: " + message_;
    case Kind::InvalidServerName: return "invalid server name: " + message_;
    // io_ is dereferenced unchecked: the constructor is private, and io(), the one factory using
    // Kind::Io, fills it before returning.
    case Kind::Io: return "I/O error: " + io_->to_string();
  }
  return {};
}

std::string_view TlsTransportError::debug_name() const noexcept {
  switch (kind_) {
    case Kind::Handshake: return "Handshake";
    case Kind::PemParse: return "PemParse";
    case Kind::NoCertificatesFound: return "NoCertificatesFound";
    case Kind::NoPrivateKeyFound: return "NoPrivateKeyFound";
    case Kind::MissingPrivateKey: return "MissingPrivateKey";
    case Kind::MissingCertificateChain: return "MissingCertificateChain";
    case Kind::RootStore: return "RootStore";
    case Kind::InvalidServerName: return "InvalidServerName";
    case Kind::Io: return "Io";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const TlsTransportError& e) { return os << e.to_string(); }

std::string take_openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  // With codes A, B and C queued, code stays A and the loop discards B and C; leftovers could be
  // mistaken for the failure of a later OpenSSL call on this thread.
  unsigned long last = code;
  // The first error is usually the root cause; later ones only add context.
  while (last != 0) last = ERR_get_error();
  if (code == 0) return std::string(fallback);
  // Null for a code with no registered reason text, such as a system error, so the fallback serves
  // here too.
  const char* reason = ERR_reason_error_string(code);
  return reason ? std::string(reason) : std::string(fallback);
}

}  // namespace oxbrow::tls
