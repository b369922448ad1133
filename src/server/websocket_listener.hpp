#pragma once
// The connection handler of a listener whose only protocol is websocket: a fixed-target tunnel.
// Each connection runs the WebSocket server handshake (bounded by the handshake timeout, with
// the listener's Basic proxy credentials when it has any) and then the same request execution
// as every connect request, to the listener's fixed target.

#include <boost/asio/awaitable.hpp>

#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "server/execute/context.hpp"
#include "server/execute/report.hpp"

namespace oxbrow::server {

// Serves one tunnel to its end. A listener without a fixed target, or a failed handshake, ends
// the connection with the debug event "advanced listener ended" carrying the error, and no
// metrics events.
boost::asio::awaitable<ExecutionReport> handle_websocket_connection(core::BoxedStream client, ConnectionContext context);

}  // namespace oxbrow::server
