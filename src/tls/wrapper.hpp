#pragma once
// The chain's TLS wrapper: client handshakes towards hops. Ordinary hops share one
// configuration without ALPN and HTTP/2 hops one offering "h2" then "http/1.1", so that no
// connection pays for building a configuration (parsing the trust anchors) on its own.

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/tls_seam.hpp"
#include "tls/config.hpp"
#include "tls/error.hpp"

namespace oxbrow::tls {

class ClientTlsWrapper final : public core::TlsWrapper {
 public:
  // `shared` and `http2` were built from `base` (with no ALPN and with "h2", "http/1.1"); either
  // may be absent when it could not be built. A handshake that neither serves builds its own
  // configuration from `base` with the ALPN list it asks for.
  ClientTlsWrapper(TlsClientOptions base, SharedTlsClientConfig shared, SharedTlsClientConfig http2)
      : base_(std::move(base)), shared_(std::move(shared)), http2_(std::move(http2)) {}

  // Errors carry the handshake's own text; an `insecure` request is refused, as no client here
  // skips verification.
  boost::asio::awaitable<core::Result<core::BoxedStream, core::AnyError>> wrap(
      core::BoxedStream stream, std::string server_name, std::optional<std::vector<std::string>> alpn,
      bool insecure) const override;

 private:
  core::Result<SharedTlsClientConfig, TlsTransportError> config_for(
      const std::optional<std::vector<std::string>>& alpn) const;

  TlsClientOptions base_;
  SharedTlsClientConfig shared_;
  SharedTlsClientConfig http2_;
};

// The ALPN list of the HTTP/2 configuration, in the order it is offered.
const std::vector<std::string>& http2_alpn();

}  // namespace oxbrow::tls
