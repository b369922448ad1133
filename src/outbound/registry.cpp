/*
 * Supplies the factories that build_hop_table calls and the handshakes of the two hops without a
 * protocol. The entries of kRegistry share one signature: stateless ignores the inputs, while the
 * shadowsocks and trojan factories take the service's parts from them. The table gets its handlers
 * in array order, so an entry's place is part of its behaviour.
 */
#include "outbound/hop_table.hpp"
#include "outbound/raw_hops.hpp"
#include "protocol/http/h2/hop.hpp"
#include "protocol/http/hop.hpp"
#include "protocol/shadowsocks/hop.hpp"
#include "protocol/socks/hop.hpp"
#include "protocol/trojan/hop.hpp"
#include "protocol/websocket/hop.hpp"

namespace oxbrow::outbound {

namespace {

// The stream unchanged, for the hops whose endpoint is the tunnel.
core::HopOperation pass_through(core::BoxedStream stream) { co_return std::move(stream); }

}  // namespace

// The stream moves into pass_through's by-value parameter, so the coroutine owns it after this
// plain function has returned. The target is not sent anywhere.
core::HopOperation RawHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr&, const core::Hop&,
                                            std::size_t) const {
  return pass_through(std::move(stream));
}

core::HopOperation UnixHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr&, const core::Hop&,
                                             std::size_t) const {
  return pass_through(std::move(stream));
}

namespace {

template <typename Handler>
std::shared_ptr<const core::HopHandler> stateless(const HopHandlerInputs&) {
  return std::make_shared<const Handler>();
}

std::shared_ptr<const core::HopHandler> shadowsocks(const HopHandlerInputs& inputs) {
  return std::make_shared<const protocol::shadowsocks::ShadowsocksHopHandler>(inputs.parts.shadowsocks_counters);
}

// Without the service's own TLS options the second handle is empty while the first still carries
// the built-in roots, unless that build failed.
std::shared_ptr<const core::HopHandler> trojan(const HopHandlerInputs& inputs) {
  return std::make_shared<const protocol::trojan::TrojanHopHandler>(
      protocol::trojan::TrojanTlsConfigs{inputs.shared_tls, inputs.service_tls});
}

// Socks5 before Socks4, WebSocket before ShadowsocksR and Raw and Unix before Http2, unlike the
// order of the kinds.
constexpr HopHandlerFactory kRegistry[] = {
    stateless<protocol::http::HttpHopHandler>,
    stateless<protocol::http::HttpOnlyHopHandler>,
    stateless<protocol::socks::Socks5HopHandler>,
    stateless<protocol::socks::Socks4HopHandler>,
    shadowsocks,
    trojan,
    stateless<protocol::websocket::WebSocketHopHandler>,
    stateless<protocol::shadowsocks::ShadowsocksRHopHandler>,
    stateless<RawHopHandler>,
    stateless<UnixHopHandler>,
    stateless<protocol::http::Http2HopHandler>,
};

}  // namespace

// The array has static storage, so the span stays valid for callers that keep it.
std::span<const HopHandlerFactory> hop_handler_registry() { return kRegistry; }

}  // namespace oxbrow::outbound
