/*
 * Opens the client side of a Trojan stream over the stream it is given. The handler copies what it
 * needs from the hop into a TrojanHop and starts the coroutine, which picks a TLS configuration,
 * builds the request, runs TLS and writes the request inside it. A missing password, a failed
 * configuration or a bad host length ends the attempt before the first byte is sent.
 */
#include "protocol/trojan/hop.hpp"

#include "core/stream_io.hpp"
#include "protocol/trojan/error.hpp"
#include "protocol/trojan/request.hpp"
#include "tls/handshake.hpp"
#include "tls/roots.hpp"

namespace oxbrow::protocol::trojan {

namespace net = boost::asio;

namespace {

// Built on first use and kept for the process; concurrent first uses share one build.
const core::Result<tls::SharedTlsClientConfig, tls::TlsTransportError>& default_trojan_config() {
  // A failed build is kept as well, so later calls get the same error without another try.
  static const auto config = [] {
    tls::TlsClientOptions options;
    options.roots = tls::builtin_root_store();
    return tls::build_tls_client_config(std::move(options));
  }();
  return config;
}

// Certificate verification stays on whatever the insecure flag says: it only prefers the
// service's own configuration.
core::Result<tls::SharedTlsClientConfig, TrojanError> choose_config(const TrojanTlsConfigs& configs, bool insecure) {
  // With insecure set but no override, the shared configuration is taken; without insecure, an
  // override is ignored even when shared is null.
  tls::SharedTlsClientConfig chosen = insecure && configs.override_config ? configs.override_config : configs.shared;
  if (chosen) return chosen;
  const auto& fallback = default_trojan_config();
  if (!fallback) return core::unexpected(TrojanError::tls("failed to build TLS config: " + fallback.error().to_string()));
  return *fallback;
}

}  // namespace

net::awaitable<core::HopResult> trojan_hop_handshake(core::BoxedStream stream, core::TargetAddr target, TrojanHop hop,
                                                     TrojanTlsConfigs configs) {
  if (!hop.password) {
    co_return core::unexpected(core::box_hop_error(TrojanError::protocol("trojan requires credentials (password)")));
  }
  auto config = choose_config(configs, hop.insecure);
  if (!config) co_return core::unexpected(core::box_hop_error(config.error()));
  auto request = build_trojan_request(target, hop.password->expose());
  if (!request) co_return core::unexpected(core::box_hop_error(request.error()));

  auto secured = co_await tls::connect_tls(std::move(*config), std::move(stream), std::move(hop.server_name));
  if (!secured) {
    const bool bad_name = secured.error().kind() == tls::TlsTransportError::Kind::InvalidServerName;
    co_return core::unexpected(
        core::box_hop_error(TrojanError::tls(bad_name ? "invalid dns name" : secured.error().to_string())));
  }
  // Nothing is read back: success means the request was written, not that the server took the
  // password.
  auto sent = co_await core::write_all(*secured, std::span<const uint8_t>(*request));
  if (!sent) co_return core::unexpected(core::box_hop_error(TrojanError::io(sent.error())));
  co_return std::move(*secured);
}

core::HopOperation TrojanHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                               const core::Hop& hop, std::size_t) const {
  TrojanHop trojan;
  if (hop.credentials) trojan.password = hop.credentials->password;
  // Only an absent name falls back to the endpoint host; one set to empty text stays empty.
  trojan.server_name = hop.server_name.value_or(hop.endpoint.host);
  trojan.insecure = hop.insecure;
  // The coroutine takes its arguments by value, so the target and the hop need not outlive this
  // call.
  return trojan_hop_handshake(std::move(stream), target, std::move(trojan), configs_);
}

}  // namespace oxbrow::protocol::trojan
