/*
 * Serves one accepted HTTP forward-proxy exchange and condenses it into a single execution report.
 * The session is given a connector through which it reaches upstreams by way of the routing layer
 * and has failed connects answered. A successful connect leaves its route facts in the connector,
 * and report_of joins them with the summary the session returns. The facts are therefore read only
 * after the session has finished.
 */
#include "server/execute/forward.hpp"

#include <memory>

#include "server/execute/connect.hpp"
#include "server/execute/execute.hpp"
#include "protocol/http/reply.hpp"

namespace oxbrow::server {

namespace net = boost::asio;
using inbound::AcceptedRequest;
using inbound::ClientIdentity;
using inbound::ConnectFailure;
using inbound::ForwardConnection;
using inbound::ForwardConnector;
using inbound::ForwardEnding;
using inbound::ForwardSummary;

namespace {

// Routes the request with the identity established at accept, and keeps the route facts of
// the connect.
class RoutedForwardConnector final : public ForwardConnector {
 public:
  RoutedForwardConnector(const ConnectionContext& context, const ClientIdentity& identity)
      : context_(context), identity_(identity) {}

  net::awaitable<core::Result<ForwardConnection, ConnectFailure>> connect(const core::TargetAddr& target) override {
    routing::RouteRequest route_request;
    route_request.source = context_.peer_addr;
    route_request.target = target;
    route_request.listener = context_.listener_name;
    route_request.identity = identity_.text();
    route_request.transport = routing::RouteTransport::Tcp;
    route_request.protocol = core::InboundProtocol::Http;
    auto connected = co_await connect_upstream(route_request, context_);
    // The route fields are written below this return, so a failed connect leaves them as they
    // were.
    if (!connected) co_return core::unexpected(std::move(connected).error());
    UpstreamConnection& connection = *connected;
    route_.route = connection.route;
    route_.rule = connection.rule;
    route_.upstream_group = connection.upstream_group;
    route_.upstream = connection.upstream;
    route_.selection_reason = connection.selection;
    ForwardConnection forward;
    forward.stream = std::move(connection.stream);
    // The upstream's reference travels with the stream: the ActiveUpstream lives until the last
    // copy of this shared pointer is gone, so whoever uses the stream must keep the hold as long.
    forward.hold = std::make_shared<ActiveUpstream>(std::move(connection.upstream_ref));
    co_return forward;
  }

  net::awaitable<void> write_error_reply(core::BoxedStream& client, const ConnectFailure& failure) override {
    // A failed write is dropped, because the connect failure is already the outcome and this
    // method has no result that could carry a second error.
    const auto written = co_await protocol::http::write_http_error_reply(client, failure);
    static_cast<void>(written);
  }

  // The route fields of the connect, empty until it succeeded.
  const ExecutionReport& route_fields() const noexcept { return route_; }

 private:
  const ConnectionContext& context_;
  const ClientIdentity& identity_;
  ExecutionReport route_;
};

ExecutionReport report_of(const ForwardSummary& summary, const ExecutionReport& route_fields) {
  ExecutionReport report;
  report.target = summary.target;
  // A ConnectFailed ending without a stored failure passes this branch and is reported by the
  // switch as RelayFailed with class Relay.
  if (summary.ending == ForwardEnding::ConnectFailed && summary.connect_failure) {
    const ConnectFailure& failure = *summary.connect_failure;
    const bool denied = failure.kind() == ConnectFailure::Kind::PolicyDenied;
    // No route carried the request, so a fixed label stands in: PolicyDenied gives route and rule
    // "reject", while Timeout gives route "error" and leaves the rule empty. Byte counts stay 0 on
    // this path.
    report.route = denied ? "reject" : "error";
    if (denied) report.rule = "reject";
    report.outcome = ConnectionOutcome::RouteFailed;
    report.failure = failure_class(failure);
    return report;
  }
  report.route = route_fields.route;
  report.rule = route_fields.rule;
  report.upstream_group = route_fields.upstream_group;
  report.upstream = route_fields.upstream;
  report.selection_reason = route_fields.selection_reason;
  report.bytes_upstream = summary.bytes_upstream;
  report.bytes_downstream = summary.bytes_downstream;
  switch (summary.ending) {
    case ForwardEnding::Completed: report.outcome = ConnectionOutcome::Completed; break;
    // Both endings are put down to the client's side of the exchange, hence ClientProtocolError,
    // whereas a refused upgrade below counts as a failed relay with the same Protocol class.
    case ForwardEnding::ExpectationRefused:
    case ForwardEnding::RequestBodyFailed:
      report.outcome = ConnectionOutcome::ClientProtocolError;
      report.failure = FailureClass::Protocol;
      break;
    case ForwardEnding::UpgradeRefused:
      report.outcome = ConnectionOutcome::RelayFailed;
      report.failure = FailureClass::Protocol;
      break;
    case ForwardEnding::ConnectFailed:
    case ForwardEnding::HeadWriteFailed:
    case ForwardEnding::ResponseFailed:
      report.outcome = ConnectionOutcome::RelayFailed;
      report.failure = FailureClass::Relay;
      break;
  }
  return report;
}

}  // namespace

net::awaitable<ExecutionReport> serve_forward_requests(AcceptedRequest::Forward request,
                                                       const ConnectionContext& context) {
  // The connector keeps references. The identity belongs to the by-value request in this
  // coroutine's frame, but the context is the caller's and must outlive the awaited call.
  RoutedForwardConnector connector(context, request.identity);
  const ForwardSummary summary = co_await request.session->serve(connector, *context.clock, context.handshake_timeout);
  co_return report_of(summary, connector.route_fields());
}

}  // namespace oxbrow::server
