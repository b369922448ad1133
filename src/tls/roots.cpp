/*
 * Collects root certificates from PEM text into a RootStore, parsing each DER body with OpenSSL.
 * Loading is all or nothing: one bad section or certificate discards the store.
 */
#include "tls/roots.hpp"

#include "tls/pem.hpp"

namespace oxbrow::tls {
namespace detail {
std::string_view builtin_roots_pem() noexcept;
}

core::Result<void, std::string> RootStore::add_der(std::string_view der) {
  // d2i_X509 advances the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return core::unexpected(take_openssl_error("invalid certificate"));
  // Copies of a store share the certificates; the last owner frees each with X509_free.
  certs_.emplace_back(cert, X509_free);
  return {};
}

core::Result<RootStore, TlsTransportError> load_root_store(std::string_view pem) {
  PemReader reader(pem);
  RootStore store;
  for (;;) {
    auto section = reader.next();
    if (!section) return core::unexpected(TlsTransportError::pem_parse(section.error()));
    if (!*section) break;
    if ((*section)->label != "CERTIFICATE") continue;
    auto added = store.add_der((*section)->der);
    if (!added) return core::unexpected(TlsTransportError::root_store(added.error()));
  }
  if (store.empty()) return core::unexpected(TlsTransportError::pem_parse("no certificates found in PEM root material"));
  return store;
}

const RootStore& builtin_root_store() {
  static const RootStore store = [] {
    auto loaded = load_root_store(detail::builtin_roots_pem());
    // A failed load becomes an empty store, kept for the rest of the run; callers can tell only
    // through empty().
    return loaded ? std::move(*loaded) : RootStore();
  }();
  return store;
}

}  // namespace oxbrow::tls
