#pragma once
// Request execution's side of the HTTP/1 forward-proxy exchange: the forwarded request is
// routed and connected like a connect request, and the exchange's ending becomes the
// connection's report.

#include <boost/asio/awaitable.hpp>

#include "inbound/accepted_request.hpp"
#include "server/execute/context.hpp"
#include "server/execute/report.hpp"

namespace oxbrow::server {

// The report carries the route fields of the connect, the byte counts, the request's target
// and no protocol. The client's quiet after the response is bounded by the handshake timeout.
boost::asio::awaitable<ExecutionReport> serve_forward_requests(inbound::AcceptedRequest::Forward request,
                                                               const ConnectionContext& context);

}  // namespace oxbrow::server
