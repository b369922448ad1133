/*
 * Runs client TLS handshakes over a stream it is given, reusing a prebuilt configuration when the
 * requested ALPN list matches one and building a fresh one from the base options otherwise.
 */
#include "tls/wrapper.hpp"

#include "tls/handshake.hpp"

namespace oxbrow::tls {

const std::vector<std::string>& http2_alpn() {
  static const std::vector<std::string> list = {"h2", "http/1.1"};
  return list;
}

core::Result<SharedTlsClientConfig, TlsTransportError> ClientTlsWrapper::config_for(
    const std::optional<std::vector<std::string>>& alpn) const {
  // No list at all takes the shared configuration. A given list must match in content and order,
  // so "http/1.1" then "h2" does not match http2_ and gets its own build.
  if (shared_ && (!alpn || *alpn == shared_->alpn())) return shared_;
  if (http2_ && alpn && *alpn == http2_alpn()) return http2_;
  TlsClientOptions options = base_;
  options.alpn = alpn.value_or(std::vector<std::string>{});
  return build_tls_client_config(std::move(options));
}

boost::asio::awaitable<core::Result<core::BoxedStream, core::AnyError>> ClientTlsWrapper::wrap(
    core::BoxedStream stream, std::string server_name, std::optional<std::vector<std::string>> alpn,
    bool insecure) const {
  if (insecure) {
    co_return core::unexpected(core::AnyError("insecure TLS requires the insecure-tls feature"));
  }
  // A configuration that cannot be built ends the call before the stream is touched.
  auto config = config_for(alpn);
  if (!config) co_return core::unexpected(core::AnyError::wrap(config.error()));
  auto connected = co_await connect_tls(std::move(*config), std::move(stream), std::move(server_name));
  if (!connected) {
    const TlsTransportError& e = connected.error();
    const core::IoError* io = e.io_error();
    co_return core::unexpected(core::AnyError::wrap(e, io ? std::optional<core::IoError>(*io) : std::nullopt));
  }
  co_return std::move(*connected);
}

}  // namespace oxbrow::tls
