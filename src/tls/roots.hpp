#pragma once
// Trusted root certificates: loaded from PEM, or the set compiled into the program.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "core/result.hpp"
#include "tls/error.hpp"

namespace oxbrow::tls {

class RootStore {
 public:
  RootStore() = default;
  std::size_t size() const noexcept { return certs_.size(); }
  bool empty() const noexcept { return certs_.empty(); }
  const std::vector<std::shared_ptr<X509>>& certificates() const noexcept { return certs_; }
  // Adds a DER certificate; the error is the library's reason text.
  core::Result<void, std::string> add_der(std::string_view der);

 private:
  std::vector<std::shared_ptr<X509>> certs_;
};

// Every CERTIFICATE section of the text, in order. No certificate at all fails with PemParse
// "no certificates found in PEM root material".
core::Result<RootStore, TlsTransportError> load_root_store(std::string_view pem);

// The roots embedded at build time, parsed once.
const RootStore& builtin_root_store();

}  // namespace oxbrow::tls
