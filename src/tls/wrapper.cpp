#include "tls/wrapper.hpp"

#include "tls/handshake.hpp"

namespace oxbrow::tls {

core::Result<std::shared_ptr<const ClientTlsWrapper>, TlsTransportError> ClientTlsWrapper::create(const RootStore& roots) {
  TlsClientOptions plain;
  plain.roots = roots;
  auto plain_config = build_tls_client_config(std::move(plain));
  if (!plain_config) return core::unexpected(std::move(plain_config).error());
  TlsClientOptions alpn;
  alpn.roots = roots;
  alpn.alpn = {"h2", "http/1.1"};
  auto alpn_config = build_tls_client_config(std::move(alpn));
  if (!alpn_config) return core::unexpected(std::move(alpn_config).error());
  return std::make_shared<const ClientTlsWrapper>(std::move(*plain_config), std::move(*alpn_config));
}

boost::asio::awaitable<core::Result<core::BoxedStream, core::AnyError>> ClientTlsWrapper::wrap(
    core::BoxedStream stream, std::string server_name, std::optional<std::vector<std::string>> alpn,
    bool insecure) const {
  if (insecure) {
    const auto refused = TlsTransportError::handshake("insecure TLS requires the insecure-tls feature");
    co_return core::unexpected(core::AnyError::wrap(refused));
  }
  SharedTlsClientConfig config = alpn ? with_alpn_ : plain_;
  auto handshake = connect_tls(std::move(config), std::move(stream), std::move(server_name));
  auto connected = co_await std::move(handshake);
  if (!connected) {
    const TlsTransportError& e = connected.error();
    if (const core::IoError* io = e.io_error()) co_return core::unexpected(core::AnyError(io->to_string(), *io, e));
    co_return core::unexpected(core::AnyError::wrap(e));
  }
  co_return std::move(*connected);
}

}  // namespace oxbrow::tls
