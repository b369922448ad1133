#include "server/hop_handlers/hop_handlers.hpp"

#include "server/hop_handlers/handshakes.hpp"

namespace oxbrow::server {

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
  return shadowsocks_hop_handshake(std::move(stream), target, hop.credentials, counters_);
}

core::HopOperation ShadowsocksRHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                                     const core::Hop& hop, std::size_t) const {
  return ssr_hop_handshake(std::move(stream), target, hop.plugins, hop.fragment);
}

core::HopOperation TrojanHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                               const core::Hop& hop, std::size_t) const {
  TrojanHop trojan;
  if (hop.credentials) trojan.password = hop.credentials->password;
  trojan.server_name = hop.server_name.value_or(hop.endpoint.host);
  trojan.insecure = hop.insecure;
  return trojan_hop_handshake(std::move(stream), target, std::move(trojan), configs_);
}

core::HopOperation WebSocketHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr&,
                                                  const core::Hop& hop, std::size_t) const {
  return websocket_hop_handshake(std::move(stream), hop.endpoint.host, hop.endpoint.port);
}

core::ChainExecutor make_chain_executor(std::shared_ptr<const core::TlsWrapper> tls_wrapper,
                                        std::shared_ptr<core::ShadowsocksStats> shadowsocks_counters,
                                        tls::SharedTlsClientConfig tls_client_config) {
  core::ChainExecutor executor;
  executor.handlers = {
      std::make_shared<const HttpHopHandler>(),
      std::make_shared<const HttpOnlyHopHandler>(),
      std::make_shared<const Socks5HopHandler>(),
      std::make_shared<const Socks4HopHandler>(),
      std::make_shared<const ShadowsocksHopHandler>(std::move(shadowsocks_counters)),
      std::make_shared<const TrojanHopHandler>(TrojanTlsConfigs{tls_client_config, tls_client_config}),
      std::make_shared<const WebSocketHopHandler>(),
      std::make_shared<const ShadowsocksRHopHandler>(),
  };
  executor.tls_wrapper = std::move(tls_wrapper);
  return executor;
}

}  // namespace oxbrow::server
