#include "runtime/listeners/listener.hpp"

#include "server/connection_handler.hpp"

namespace oxbrow::runtime {
namespace {

// The stream protocols' handler serves every listener this build runs; the kinds that need
// another (an HTTP/2 session, a WebSocket tunnel) are refused at preparation until they exist.
ConnectionHandler handler_for(const config::ListenerSpec&, ConnectionHandler chosen) {
  if (chosen) return chosen;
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
