#pragma once
// The two opening handshakes of a WebSocket tunnel: the server side a WebSocket listener runs,
// with an optional Basic proxy authorization check before the switch is confirmed, and the
// client side of a ws/wss hop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/basic_credentials.hpp"
#include "core/ip.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "inbound/listener_auth.hpp"
#include "protocol/websocket/error.hpp"

namespace oxbrow::protocol::websocket {

// The listener's check of a client's `proxy-authorization` header: its authentication setting,
// which must outlive the handshake. The listener remembers the client for the reuse cache once
// the upgrade is accepted, not here.
struct CredentialCheck {
  const inbound::ListenerAuth* auth = nullptr;
};

struct AcceptedTunnel {
  // The tunnel stream in the server role.
  core::BoxedStream stream;
  // The user who authenticated; none when no credentials were asked for.
  std::optional<std::string> user;
};

// Reads the upgrade request, checks its credentials with `check` when given and answers 101. Every
// failure (a bad request, missing or wrong credentials, I/O) is Handshake; a refused request gets
// no 101 and the caller closes the connection. No time limit of its own.
boost::asio::awaitable<core::Result<AcceptedTunnel, WebSocketError>> websocket_server_handshake(
    core::BoxedStream stream, std::optional<CredentialCheck> check);

// Exactly "Basic " then canonical standard Base64 of "user:password"; no white space tolerated.
std::optional<core::BasicCredentials> parse_basic_proxy_authorization(std::string_view value);

// The client handshake for ws://host:port/ (or wss, whose TLS is already under the stream: the
// request is the same). Failures are Connect with the library's description.
boost::asio::awaitable<core::Result<core::BoxedStream, WebSocketError>> websocket_client_handshake(
    core::BoxedStream stream, std::string host, uint16_t port);

}  // namespace oxbrow::protocol::websocket
