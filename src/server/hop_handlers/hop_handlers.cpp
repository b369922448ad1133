/*
 * Connects the chain's hop handlers to the handshake coroutines and lists the factories that
 * create them. A factory takes its handler's shared state, such as counters or TLS configurations,
 * from the registry's inputs; the chain then calls the handler's handshake with the stream, the
 * target and the hop. The handler picks the fields its protocol needs and returns the coroutine as
 * the operation. HTTP/2 also overrides the chain-aware entry, because its pool key depends on the
 * hops before it.
 */
#include "server/hop_handlers/hop_handlers.hpp"

#include "server/hop_handlers/executor.hpp"
#include "server/hop_handlers/handshakes.hpp"

namespace oxbrow::server {

// An asio awaitable starts only when it is awaited, after this call has returned. The target and
// the credentials are therefore by-value parameters of the coroutine, copied into its frame here;
// reference parameters would tie the operation to the caller's objects.
core::HopOperation HttpHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                             const core::Hop& hop, std::size_t) const {
  return http_hop_handshake(std::move(stream), target, hop.credentials);
}

core::HopOperation HttpOnlyHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                                 const core::Hop&, std::size_t) const {
  return httponly_hop_handshake(std::move(stream), target);
}

core::HopOperation Socks5HopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                               const core::Hop& hop, std::size_t) const {
  return socks5_hop_handshake(std::move(stream), target, hop.credentials);
}

core::HopOperation Socks4HopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                               const core::Hop& hop, std::size_t) const {
  return socks4_hop_handshake(std::move(stream), target, hop.credentials);
}

core::HopOperation ShadowsocksHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                                    const core::Hop& hop, std::size_t) const {
  // The operation gets its own shared_ptr to the counters, so the block stays alive even if the
  // handler goes first.
  return shadowsocks_hop_handshake(std::move(stream), target, hop.credentials, counters_);
}

core::HopOperation ShadowsocksRHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                                     const core::Hop& hop, std::size_t) const {
  return ssr_hop_handshake(std::move(stream), target, hop.plugins, hop.fragment);
}

core::HopOperation TrojanHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                               const core::Hop& hop, std::size_t) const {
  TrojanHop trojan;
  // Without credentials the password stays unset, and trojan_hop_handshake then fails before it
  // uses the stream.
  if (hop.credentials) trojan.password = hop.credentials->password;
  trojan.server_name = hop.server_name.value_or(hop.endpoint.host);
  trojan.insecure = hop.insecure;
  // The configurations are copied, not moved: the handler is const and must keep them for its next
  // handshake.
  return trojan_hop_handshake(std::move(stream), target, std::move(trojan), configs_);
}

core::HopOperation WebSocketHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr&,
                                                  const core::Hop& hop, std::size_t) const {
  return websocket_hop_handshake(std::move(stream), hop.endpoint.host, hop.endpoint.port);
}

core::HopOperation RawHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr&, const core::Hop&,
                                            std::size_t) const {
  return pass_through(std::move(stream));
}

core::HopOperation UnixHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr&, const core::Hop&,
                                             std::size_t) const {
  return pass_through(std::move(stream));
}

// This entry is told neither the earlier hops nor the local bind, so the pool key is made from an
// empty span, the hop, its index and no bind text.
core::HopOperation Http2HopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                              const core::Hop& hop, std::size_t hop_index) const {
  return http2_hop_handshake(std::move(stream), target, {}, hop, hop_index, std::nullopt);
}

core::HopOperation Http2HopHandler::handshake_in_chain(core::BoxedStream stream, const core::TargetAddr& target,
                                                       std::span<const core::Hop> hops, std::size_t hop_index,
                                                       const std::optional<boost::asio::ip::tcp::endpoint>& local_bind) const {
  // The hop itself is left out of the earlier ones: with hop_index 2, hops 0 and 1 go into the
  // span and hops[2] is the proxy. hops must not be empty and hop_index must be below its size, as
  // neither front() nor the index is checked. The bind comes from hop 0 wherever this hop stands.
  return http2_hop_handshake(std::move(stream), target, hops.first(hop_index), hops[hop_index], hop_index,
                             effective_local_bind(hops.front(), local_bind));
}

namespace {

// Serves the handlers that need nothing from the inputs; the unused parameter gives each instance
// the signature that the registry's entries share.
template <typename Handler>
std::shared_ptr<const core::HopHandler> stateless(const HopHandlerInputs&) {
  return std::make_shared<const Handler>();
}

std::shared_ptr<const core::HopHandler> shadowsocks(const HopHandlerInputs& inputs) {
  return std::make_shared<const ShadowsocksHopHandler>(inputs.parts.shadowsocks_counters);
}

std::shared_ptr<const core::HopHandler> trojan(const HopHandlerInputs& inputs) {
  // The order of the two values matters: service_tls must land in override_config, which
  // choose_config takes only for an insecure hop.
  return std::make_shared<const TrojanHopHandler>(TrojanTlsConfigs{inputs.shared_tls, inputs.service_tls});
}

// Socks5 before Socks4, WebSocket before ShadowsocksR and Raw and Unix before Http2, unlike the
// order of the kinds.
constexpr HopHandlerFactory kRegistry[] = {
    stateless<HttpHopHandler>,
    stateless<HttpOnlyHopHandler>,
    stateless<Socks5HopHandler>,
    stateless<Socks4HopHandler>,
    shadowsocks,
    trojan,
    stateless<WebSocketHopHandler>,
    stateless<ShadowsocksRHopHandler>,
    stateless<RawHopHandler>,
    stateless<UnixHopHandler>,
    stateless<Http2HopHandler>,
};

}  // namespace

// The array has static storage, so the span stays valid for the whole run of the process.
std::span<const HopHandlerFactory> hop_handler_registry() { return kRegistry; }

}  // namespace oxbrow::server
