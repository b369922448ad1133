#pragma once
// What the listeners that serve one protocol of their own (WebSocket tunnels, HTTP/2 CONNECT)
// share.

#include <string>

#include "server/execute/context.hpp"
#include "server/execute/report.hpp"

namespace oxbrow::server {

// The debug event "advanced listener ended" with the peer and `error`, and the report of a
// connection that ended in its handshake.
ExecutionReport advanced_listener_ended(const ConnectionContext& context, std::string error);

}  // namespace oxbrow::server
