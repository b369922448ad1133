/*
 * Opens the tunnel through Trojan, WebSocket and HTTP/2 hops, and hands the stream straight on for
 * hops without a protocol. The Trojan path picks a TLS configuration, builds its request, secures
 * the stream and sends the request through it. The HTTP/2 path derives a pool key from the hop's
 * place in the chain and asks for a CONNECT stream under that key. Each path that can fail wraps
 * its protocol's error in an AnyError.
 */
#include "server/hop_handlers/tunnel_hops.hpp"

#include "core/stream_io.hpp"
#include "protocol/http/h2/connect.hpp"
#include "protocol/trojan/error.hpp"
#include "protocol/trojan/request.hpp"
#include "protocol/websocket/handshake.hpp"
#include "tls/handshake.hpp"
#include "tls/roots.hpp"

namespace oxbrow::server {

namespace net = boost::asio;
using protocol::trojan::TrojanError;
namespace http = protocol::http;

namespace {

core::AnyError trojan_error(const TrojanError& e) {
  return core::AnyError::wrap(e, e.io_error() ? std::optional<core::IoError>(*e.io_error()) : std::nullopt);
}

// Built on first use and kept for the process; concurrent first uses share one build.
const core::Result<tls::SharedTlsClientConfig, tls::TlsTransportError>& default_trojan_config() {
  // The static holds the Result, not just the configuration, so a failed build is kept too: later
  // calls get the same error and do not try again.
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
  // The override needs both the flag and a configuration. With insecure set but no override, the
  // shared one is taken; with insecure unset and only an override present, chosen is null and the
  // built-in default serves, not the override.
  tls::SharedTlsClientConfig chosen = insecure && configs.override_config ? configs.override_config : configs.shared;
  if (chosen) return chosen;
  const auto& fallback = default_trojan_config();
  if (!fallback) return core::unexpected(TrojanError::tls("failed to build TLS config: " + fallback.error().to_string()));
  return *fallback;
}

}  // namespace

net::awaitable<HopResult> trojan_hop_handshake(core::BoxedStream stream, core::TargetAddr target, TrojanHop hop,
                                               TrojanTlsConfigs configs) {
  if (!hop.password) {
    co_return core::unexpected(trojan_error(TrojanError::protocol("trojan requires credentials (password)")));
  }
  auto config = choose_config(configs, hop.insecure);
  if (!config) co_return core::unexpected(trojan_error(config.error()));
  // The password, the configuration and the request are all settled before the TLS handshake, so a
  // failure in any of them ends the hop with nothing written to the stream.
  auto request = protocol::trojan::build_trojan_request(target, hop.password->expose());
  if (!request) co_return core::unexpected(trojan_error(request.error()));

  auto secured = co_await tls::connect_tls(std::move(*config), std::move(stream), std::move(hop.server_name));
  if (!secured) {
    // A bad server name gets a fixed text; other TLS failures keep their own.
    const bool bad_name = secured.error().kind() == tls::TlsTransportError::Kind::InvalidServerName;
    co_return core::unexpected(trojan_error(TrojanError::tls(bad_name ? "invalid dns name" : secured.error().to_string())));
  }
  // The hop is done once the request is written. As no answer is awaited, success here does not
  // show that the server accepted the password.
  auto sent = co_await core::write_all(*secured, std::span<const uint8_t>(*request));
  if (!sent) co_return core::unexpected(trojan_error(TrojanError::io(sent.error())));
  co_return std::move(*secured);
}

net::awaitable<HopResult> websocket_hop_handshake(core::BoxedStream stream, std::string host, uint16_t port) {
  auto tunnel = co_await protocol::websocket::websocket_client_handshake(std::move(stream), std::move(host), port);
  if (!tunnel) co_return core::unexpected(core::AnyError::wrap(tunnel.error()));
  co_return std::move(*tunnel);
}

// Being a coroutine gives it the same awaitable type as the real handshakes; it completes without
// waiting.
net::awaitable<HopResult> pass_through(core::BoxedStream stream) { co_return std::move(stream); }

// The key is built before the first wait, so the operation owns everything it reads.
net::awaitable<HopResult> http2_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                              std::span<const core::Hop> earlier, const core::Hop& hop,
                                              std::size_t hop_index, std::optional<std::string> local_bind) {
  http::H2PoolKey key = http::H2PoolKey::make(earlier, hop, hop_index, local_bind);
  std::optional<core::HopCredentials> credentials = hop.credentials;
  auto opened = co_await http::open_h2_connect_stream(std::move(key), std::move(credentials), std::move(stream),
                                                      std::move(target));
  if (!opened) co_return core::unexpected(core::AnyError::wrap(opened.error()));
  co_return std::move(*opened);
}

// Hop 0's text is used as written and wins over the caller's endpoint; with neither, the result is
// nullopt. The text becomes part of the HTTP/2 pool key, so it has to match what the chain really
// dials from.
std::optional<std::string> effective_local_bind(const core::Hop& hop0,
                                                const std::optional<net::ip::tcp::endpoint>& caller) {
  if (hop0.local_bind) return hop0.local_bind;
  if (!caller) return std::nullopt;
  return core::TargetAddr{core::TargetHost(caller->address()), caller->port()}.to_string();
}

}  // namespace oxbrow::server
