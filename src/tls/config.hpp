#pragma once
// TLS options records and the shared, immutable client and server configurations built from
// them. Both sides speak TLS 1.3 and TLS 1.2 only; a client always verifies its server.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "core/result.hpp"
#include "core/secret_string.hpp"
#include "tls/error.hpp"
#include "tls/roots.hpp"

namespace oxbrow::tls {

struct TlsClientOptions {
  RootStore roots;
  std::vector<std::string> alpn;
  std::optional<std::string> client_cert_pem;
  std::optional<core::SecretString> client_key_pem;
  // Asks for a client that skips server verification; such a client is never built.
  bool insecure = false;

  // Both PEM fields replaced by copies; nothing is parsed here.
  TlsClientOptions with_client_identity(std::string_view cert_pem, std::string_view key_pem) &&;
};

struct TlsServerOptions {
  // DER, end-entity certificate first.
  std::vector<std::string> cert_chain;
  // DER, PKCS #8.
  std::optional<core::SecretString> private_key;
  std::vector<std::string> alpn;
  std::optional<std::string> client_ca_pem;
  bool require_client_cert = false;

  core::Result<TlsServerOptions, TlsTransportError> with_cert_chain_pem(std::string_view pem) &&;
  core::Result<TlsServerOptions, TlsTransportError> with_private_key_pem(std::string_view pem) &&;
  // Checked with load_root_store, then kept as text.
  core::Result<TlsServerOptions, TlsTransportError> with_client_ca_pem(std::string_view pem) &&;
  TlsServerOptions with_alpn(std::vector<std::string> alpn) &&;
};

// An OpenSSL context with its settings fixed at build time. Shared by every handshake that
// uses it; nothing changes it after the build.
class TlsConfig {
 public:
  explicit TlsConfig(boost::asio::ssl::context::method method, std::vector<std::string> alpn);
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // Non-const because Asio's stream constructor asks for it; it only creates sessions.
  boost::asio::ssl::context& context() const noexcept { return *context_; }
  const std::vector<std::string>& alpn() const noexcept { return alpn_; }
  // The ALPN list in its wire form (length-prefixed names).
  const std::string& alpn_wire() const noexcept { return alpn_wire_; }

 private:
  std::unique_ptr<boost::asio::ssl::context> context_;
  std::vector<std::string> alpn_;
  std::string alpn_wire_;
};

class TlsClientConfig : public TlsConfig {
  using TlsConfig::TlsConfig;
};
class TlsServerConfig : public TlsConfig {
  using TlsConfig::TlsConfig;
};

using SharedTlsClientConfig = std::shared_ptr<const TlsClientConfig>;
using SharedTlsServerConfig = std::shared_ptr<const TlsServerConfig>;

core::Result<SharedTlsClientConfig, TlsTransportError> build_tls_client_config(TlsClientOptions options);
core::Result<SharedTlsServerConfig, TlsTransportError> build_tls_server_config(TlsServerOptions options);

}  // namespace oxbrow::tls
