#include "runtime/listeners/listener.hpp"

#include "server/connection_handler.hpp"
#include "server/h2_listener.hpp"
#include "server/inbound_table.hpp"
#include "server/websocket_listener.hpp"

namespace oxbrow::runtime {
namespace {

// The row of a listener's only protocol chooses its handler: a WebSocket tunnel, an HTTP/2
// CONNECT server; the stream protocols' handler serves every other listener.
ConnectionHandler handler_for(const config::ListenerSpec& spec, ConnectionHandler chosen) {
  if (chosen) return chosen;
  const server::InboundRow* only = spec.protocols.size() == 1 ? server::inbound_row(spec.protocols.front()) : nullptr;
  switch (only ? only->connection : server::ConnectionKind::Stream) {
    case server::ConnectionKind::WebSocket: return &server::handle_websocket_connection;
    case server::ConnectionKind::H2: return &server::serve_h2_connection;
    case server::ConnectionKind::Stream:
    case server::ConnectionKind::Reverse: break;
  }
  return &server::handle_connection;
}

}  // namespace

std::unique_ptr<Listener> make_listener(ListenerParts parts) {
  parts.handler = handler_for(parts.listener->spec, std::move(parts.handler));
  const config::ListenerSpec& spec = parts.listener->spec;
  if (spec.unix) return make_unix_listener(std::move(parts));
  if (spec.transparent && spec.transparent->enabled) return make_transparent_listener(std::move(parts));
  return make_tcp_listener(std::move(parts));
}

}  // namespace oxbrow::runtime
