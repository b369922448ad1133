/*
 * Starts the client handshake with a WebSocket hop's own endpoint and wraps a failure as a
 * core::AnyError for the hop result.
 */
#include "protocol/websocket/hop.hpp"

#include "protocol/websocket/handshake.hpp"

namespace oxbrow::protocol::websocket {

namespace net = boost::asio;

net::awaitable<core::HopResult> websocket_hop_handshake(core::BoxedStream stream, std::string host, uint16_t port) {
  auto tunnel = co_await websocket_client_handshake(std::move(stream), std::move(host), port);
  if (!tunnel) co_return core::unexpected(core::AnyError::wrap(tunnel.error()));
  co_return std::move(*tunnel);
}

core::HopOperation WebSocketHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr&,
                                                  const core::Hop& hop, std::size_t) const {
  // The host is copied into the coroutine's by-value parameter, so the hop need not outlive this
  // call.
  return websocket_hop_handshake(std::move(stream), hop.endpoint.host, hop.endpoint.port);
}

}  // namespace oxbrow::protocol::websocket
