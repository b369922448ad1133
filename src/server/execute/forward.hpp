#pragma once
// Request execution's side of the HTTP/1 forward-proxy loop: each forwarded request is routed
// and connected like a connect request, and the loop's ending becomes the connection's report.

#include <boost/asio/awaitable.hpp>

#include "server/accepted_request.hpp"
#include "server/execute/context.hpp"
#include "server/execute/report.hpp"

namespace oxbrow::server {

// The report carries the route fields of the last connected request, the byte counts summed
// over all of them, the last request's target and no protocol.
boost::asio::awaitable<ExecutionReport> serve_forward_requests(AcceptedRequest::HttpForward request,
                                                               const ConnectionContext& context);

}  // namespace oxbrow::server
