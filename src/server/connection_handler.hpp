#pragma once
// The per-connection handler of a listener: serves one accepted client stream from start to
// end.
//
//   boost::asio::awaitable<ExecutionReport> handle_connection(core::BoxedStream client,
//                                                             ConnectionContext context);
//
// The runtime's connection task calls it once per accepted connection, with the client stream
// (already TLS-wrapped when the listener has TLS; it may carry the listener's connection
// permit) and the context it built for the connection (server/execute/context.hpp). Run it on
// one thread, the worker that accepted the connection: the relay's two directions share the
// streams. It never fails. It bounds the handshake with
// context.handshake_timeout, runs the accept dispatcher, then execute_request; records the
// connection with the context's metrics sink (connection_opened, record_auth_failure,
// connection_closed), logs "connection completed" (target oxbrow_server) and returns the
// report. Dropped (its coroutine destroyed) while it runs, it releases everything it holds
// and neither records nor logs the connection's end: the caller reports the cancellation.

#include <boost/asio/awaitable.hpp>

#include "core/stream.hpp"
#include "server/execute/context.hpp"
#include "server/execute/report.hpp"

namespace oxbrow::server {

boost::asio::awaitable<ExecutionReport> handle_connection(core::BoxedStream client, ConnectionContext context);

}  // namespace oxbrow::server
