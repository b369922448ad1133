#pragma once
// The hops that carry the tunnel inside another protocol: Trojan (its own TLS, then the Trojan
// request; no reply), WebSocket (ws or wss: the client handshake to the hop's endpoint; the
// endpoint's server decides where the tunnel leads, so the target is not sent) and HTTP/2
// CONNECT (a stream of a pooled connection).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/hop.hpp"
#include "core/secret_string.hpp"
#include "server/hop_handlers/handshakes.hpp"
#include "tls/config.hpp"

namespace oxbrow::server {

// The TLS client configurations a Trojan hop chooses from; either may be absent, and then the
// process-wide default (the built-in roots, no ALPN) serves.
struct TrojanTlsConfigs {
  tls::SharedTlsClientConfig shared;
  // The service's own TLS client configuration, when it has one.
  tls::SharedTlsClientConfig override_config;
};

struct TrojanHop {
  std::optional<core::SecretString> password;
  // The hop's server name, else its endpoint host.
  std::string server_name;
  bool insecure = false;
};

boost::asio::awaitable<HopResult> trojan_hop_handshake(core::BoxedStream stream, core::TargetAddr target, TrojanHop hop,
                                                       TrojanTlsConfigs configs);
boost::asio::awaitable<HopResult> websocket_hop_handshake(core::BoxedStream stream, std::string host, uint16_t port);

// The stream unchanged, for the hops whose endpoint is the tunnel.
boost::asio::awaitable<HopResult> pass_through(core::BoxedStream stream);

// A CONNECT stream to `target` through the HTTP/2 proxy `hop`, the hop at `hop_index` behind
// the hops `earlier`; `local_bind` is hop 0's, as dialled. Failures carry the H2ConnectError.
boost::asio::awaitable<HopResult> http2_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                      std::span<const core::Hop> earlier, const core::Hop& hop,
                                                      std::size_t hop_index, std::optional<std::string> local_bind);

// Hop 0's own local bind text, else the caller's address, as the chain dials it.
std::optional<std::string> effective_local_bind(const core::Hop& hop0,
                                                const std::optional<boost::asio::ip::tcp::endpoint>& caller);

}  // namespace oxbrow::server
