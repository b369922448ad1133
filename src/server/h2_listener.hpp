#pragma once
// The connection handler of a listener whose only protocol is h2: an HTTP/2 server that takes
// CONNECT streams only. Each stream's target and proxy credentials are checked on its request
// head and answered there (200, 400, 407; other methods are reset with PROTOCOL_ERROR); each
// tunnel then goes through the same request execution as every connect, in a task of its own.
// Each tunnel takes a slot of the listener's connection limit; a stream beyond it, or beyond the
// streams the server's SETTINGS allow, is refused (REFUSED_STREAM). The handshake is bounded by
// the handshake timeout, and so is each spell without a tunnel: up to the first, and after the
// last has ended. Such a connection ends with GOAWAY (NO_ERROR, the last stream processed), never
// under a request being answered or a tunnel. Cancelling the handler ends the connection and
// every tunnel on it.

#include <boost/asio/awaitable.hpp>

#include "core/stream.hpp"
#include "server/execute/context.hpp"
#include "server/execute/report.hpp"

namespace oxbrow::server {

// Serves the connection until the client ends it. A failed handshake ends it with the debug
// event "advanced listener ended" carrying "H2 handshake failed: {reason}".
boost::asio::awaitable<ExecutionReport> serve_h2_connection(core::BoxedStream client, ConnectionContext context);

}  // namespace oxbrow::server
