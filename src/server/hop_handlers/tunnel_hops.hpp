#pragma once
// The hops that carry the tunnel inside another protocol: Trojan (its own TLS, then the Trojan
// request; no reply) and WebSocket (ws or wss: the client handshake to the hop's endpoint; the
// endpoint's server decides where the tunnel leads, so the target is not sent).

#include <cstdint>
#include <optional>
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

}  // namespace oxbrow::server
