#pragma once
// Request execution: carries one accepted request to its end and describes what happened in
// one ExecutionReport. A connect is routed, connected, answered and relayed; a forward-proxy
// HTTP request goes to the HTTP/1 forward exchange; a SOCKS5 UDP ASSOCIATE to the UDP runtime;
// an echo connection is answered here. Execution writes no report-level log line: the caller
// logs and counts the report.
//
// Every operation here runs on the connection's one thread (its worker's one-thread context):
// the relay's two directions share the streams.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "inbound/accepted_request.hpp"
#include "inbound/connect_failure.hpp"
#include "server/execute/context.hpp"
#include "server/execute/report.hpp"

namespace oxbrow::server {

// Owns the request and its client stream, which is closed when execution ends; borrows the
// context for the whole run. Never fails: every ending is a report.
boost::asio::awaitable<ExecutionReport> execute_request(inbound::AcceptedRequest request, const ConnectionContext& context);

// Echoes every byte back until the client closes or a read or write fails.
boost::asio::awaitable<ExecutionReport> run_echo(core::BoxedStream client);

// Opens the association, answers with its relay address and holds the TCP control
// connection until the client closes it or the relay ends the association.
boost::asio::awaitable<ExecutionReport> handle_udp_associate(inbound::AcceptedRequest::UdpAssociate request,
                                                             const ConnectionContext& context);

// The failure class of a failed connect.
FailureClass failure_class(const inbound::ConnectFailure& failure) noexcept;

}  // namespace oxbrow::server
