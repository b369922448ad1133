/*
 * Takes one WebSocket connection through a fixed order of steps: settings check, identity lookup,
 * handshake under a deadline, remembering, counting and execution. A client whose identity is
 * remembered skips the credential check. The early returns all come before the connection is
 * counted, so a refused one never reaches the counter.
 */
#include "server/websocket_listener.hpp"

#include <optional>
#include <string>

#include "protocol/websocket/handshake.hpp"
#include "inbound/accepted_request.hpp"
#include "server/connection_frame.hpp"
#include "server/execute/execute.hpp"
#include "inbound/listener_auth.hpp"

namespace oxbrow::server {

namespace net = boost::asio;
using inbound::AcceptedRequest;
using inbound::ClientIdentity;

namespace ws = protocol::websocket;

namespace {

constinit const inbound::SilentReply kWebSocketReply(core::InboundProtocol::WebSocket);

std::optional<ws::CredentialCheck> credential_check(const inbound::ListenerAuth& auth) {
  if (!auth.listener_credentials()) return std::nullopt;
  // The check is handed a pointer to the listener's authentication, which must therefore stay
  // alive until the handshake ends.
  return ws::CredentialCheck{&auth};
}

}  // namespace

net::awaitable<ExecutionReport> handle_websocket_connection(core::BoxedStream client, ConnectionContext context) {
  // Static, so that the reference taken below stays valid across every suspension of the
  // coroutine.
  static const AcceptSettings kNone;
  const AcceptSettings& settings = context.accept ? *context.accept : kNone;
  if (!settings.fixed_target) co_return advanced_listener_ended(context, "WebSocket listener requires a fixed target");

  std::optional<core::IpAddr> peer_ip;
  if (context.peer_addr) peer_ip = context.peer_addr->address();
  const std::optional<ClientIdentity> remembered =
      inbound::remembered_identity(settings.auth, peer_ip, inbound::OnReuse::Keep);
  auto check = remembered ? std::nullopt : credential_check(settings.auth);

  const HandshakeDeadline deadline(context);
  auto handshake = co_await deadline.bound(ws::websocket_server_handshake(std::move(client), std::move(check)));
  // Two layers of failure: an empty outer result means the deadline passed, and only then may the
  // inner result be read for the handshake's own error.
  if (!handshake) co_return advanced_listener_ended(context, "WebSocket handshake failed: handshake timed out");
  if (!*handshake) co_return advanced_listener_ended(context, handshake->error().to_string());

  ClientIdentity identity;
  if (remembered) {
    identity = *remembered;
  } else {
    if ((*handshake)->user) identity = ClientIdentity::user(std::move(*(*handshake)->user));
    // Only a client whose upgrade was accepted is remembered.
    inbound::remember_identity(settings.auth, peer_ip, identity);
  }

  const CountedConnection counted(context);
  // The identity is moved away here, so it has to be remembered before this point.
  AcceptedRequest request{AcceptedRequest::Connect{std::move((*handshake)->stream), *settings.fixed_target,
                                                   std::move(identity), &kWebSocketReply}};
  ExecutionReport report = co_await execute_request(std::move(request), context);
  counted.closed(report);
  co_return report;
}

}  // namespace oxbrow::server
