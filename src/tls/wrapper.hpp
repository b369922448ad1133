#pragma once
// The chain's TLS wrapper: client handshakes towards hops, on two shared configurations, one
// without ALPN and one offering "h2" then "http/1.1" (used whenever an ALPN list is asked for).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/tls_seam.hpp"
#include "tls/config.hpp"
#include "tls/errors.hpp"
#include "tls/roots.hpp"

namespace oxbrow::tls {

class ClientTlsWrapper final : public core::TlsWrapper {
 public:
  // Both configurations verify servers against `roots`.
  static core::Result<std::shared_ptr<const ClientTlsWrapper>, TlsTransportError> create(const RootStore& roots);

  ClientTlsWrapper(SharedTlsClientConfig plain, SharedTlsClientConfig with_alpn)
      : plain_(std::move(plain)), with_alpn_(std::move(with_alpn)) {}

  // Errors carry the handshake's own text; an `insecure` request is refused, as no client here
  // skips verification.
  boost::asio::awaitable<core::Result<core::BoxedStream, core::AnyError>> wrap(
      core::BoxedStream stream, std::string server_name, std::optional<std::vector<std::string>> alpn,
      bool insecure) const override;

 private:
  SharedTlsClientConfig plain_;
  SharedTlsClientConfig with_alpn_;
};

}  // namespace oxbrow::tls
