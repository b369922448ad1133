#include "server/execute/connect.hpp"

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/async/deadline.hpp"
#include "core/ip.hpp"

namespace oxbrow::server {

namespace net = boost::asio;
using inbound::ConnectFailure;
using routing::RouteOutcome;

namespace {

using StreamResult = core::Result<core::BoxedStream, ConnectFailure>;

// What the route decided, in the texts the report and the metrics use.
struct RouteFacts {
  std::string label;
  std::string rule;
  std::optional<std::string> group;
  std::optional<std::string> upstream;
  routing::SelectionMode selection = routing::SelectionMode::Normal;
};

std::string rule_text(const routing::SharedText& rule) { return rule ? *rule : std::string("default"); }

// A dial that reports refusal or time-out as a bare operating-system error means the same
// as the dedicated kinds.
ConnectFailure dial_failure(const core::ConnectError& error) {
  if (error.kind() == core::ConnectError::Kind::Io && error.io_error()) {
    const auto os = error.io_error()->os_error();
    if (os == ECONNREFUSED) return ConnectFailure::Kind::ConnectionRefused;
    if (os == ETIMEDOUT) return ConnectFailure::Kind::Timeout;
  }
  return ConnectFailure::from_connect_error(error);
}

ConnectFailure chain_failure(const core::ChainError& error) {
  if (error.kind() == core::ChainError::Kind::HopConnect && error.connect_error()) {
    return ConnectFailure::hop(error.hop(), dial_failure(*error.connect_error()));
  }
  return ConnectFailure::from_chain_error(error);
}

// "http" for a first hop written "http+tls://", "websocket" for "ws://"; "unknown" without a hop or protocol.
std::string_view upstream_protocol(const core::ProxyChain* chain) noexcept {
  if (!chain || chain->hops.empty() || chain->hops.front().protocols.empty()) return "unknown";
  return core::metric_label(chain->hops.front().protocols.front());
}

net::awaitable<StreamResult> dial_direct(const core::TargetAddr& target, DialOptions options,
                                         const UpstreamConnector& connector) {
  auto dialed = co_await connector.dial(target, options);
  if (!dialed) co_return core::unexpected(dial_failure(dialed.error()));
  co_return std::move(*dialed);
}

net::awaitable<StreamResult> dial_chain(const core::ProxyChain& chain, const core::TargetAddr& target,
                                        DialOptions options, const UpstreamConnector& connector) {
  auto connected = co_await connector.connect_chain(chain, target, options);
  if (!connected) co_return core::unexpected(chain_failure(connected.error()));
  co_return std::move(*connected);
}

// The first dial binds the listener's local address, read when the configuration was
// compiled, and refuses host names that resolve into the reserved ranges while literal
// addresses pass. A local bind that did not read fails every connect.
core::Result<DialOptions, ConnectFailure> dial_options(const std::optional<core::LocalBind>& local_bind) {
  DialOptions options{.local_bind = std::nullopt, .reject_reserved_resolved = true, .reject_reserved_literal = false};
  if (!local_bind) return options;
  const auto& address = local_bind->address();
  if (!address) return core::unexpected(ConnectFailure::io(address.error()));
  options.local_bind = *address;
  return options;
}

// The dial, or the whole chain, under the one deadline. A connect cancelled by the deadline
// may end with an error of its own (the aborted socket's); that is the time-out too.
net::awaitable<StreamResult> connect_before(core::Clock::time_point deadline, net::awaitable<StreamResult> work,
                                            const core::Clock& clock) {
  auto outcome = co_await core::async::with_deadline(deadline, std::move(work), clock);
  if (!outcome || (!*outcome && clock.now() >= deadline)) {
    co_return core::unexpected(ConnectFailure(ConnectFailure::Kind::Timeout));
  }
  co_return std::move(*outcome);
}

}  // namespace

std::string route_label(const RouteOutcome& outcome) {
  if (const auto* up = std::get_if<RouteOutcome::Upstream>(&outcome.value)) {
    return fmt::format("upstream({}/{})", up->group.text(), up->upstream_id);
  }
  const auto* direct = std::get_if<RouteOutcome::Direct>(&outcome.value);
  if (direct && direct->mode == routing::SelectionMode::DirectFallback) return "direct(fallback)";
  return "direct";
}

net::awaitable<core::Result<UpstreamConnection, ConnectFailure>> connect_upstream(
    const routing::RouteRequest& request, const ConnectionContext& context) {
  RouteOutcome outcome = context.router->route(request);
  if (outcome.is_rejected()) co_return core::unexpected(ConnectFailure(ConnectFailure::Kind::PolicyDenied));

  auto* upstream = std::get_if<RouteOutcome::Upstream>(&outcome.value);
  RouteFacts facts;
  facts.label = route_label(outcome);
  if (upstream) {
    facts.rule = rule_text(upstream->rule);
    facts.group = upstream->group.text();
    facts.upstream = upstream->upstream_id;
    facts.selection = upstream->mode;
  } else {
    const auto& direct = std::get<RouteOutcome::Direct>(outcome.value);
    facts.rule = rule_text(direct.rule);
    facts.selection = direct.mode;
  }
  metrics::MetricsSink* sink = context.metrics.get();
  if (sink) sink->record_route_decision(facts.rule, upstream ? "upstream" : "direct", "selected");
  const std::string_view protocol = upstream ? upstream_protocol(upstream->chain.get()) : std::string_view();

  const core::Clock& clock = *context.clock;
  const auto deadline = core::deadline_after(clock, context.connect_timeout);
  const UpstreamConnector& connector = *context.connector;

  auto options = dial_options(context.local_bind);
  StreamResult connected = core::unexpected(ConnectFailure(ConnectFailure::Kind::Io));
  if (!options) {
    connected = core::unexpected(std::move(options).error());
  } else if (upstream) {
    connected = co_await connect_before(deadline, dial_chain(*upstream->chain, request.target, *options, connector),
                                        clock);
  } else {
    connected = co_await connect_before(deadline, dial_direct(request.target, *options, connector), clock);
  }

  if (!connected) {
    if (sink && upstream) sink->record_upstream_open_failure(protocol, connected.error().reason_label());
    co_return core::unexpected(std::move(connected).error());
  }
  UpstreamConnection result;
  if (upstream) {
    result.upstream_ref = ActiveUpstream(upstream->lease.mark_active());
    if (sink) sink->record_upstream_open(protocol, "success");
  }
  result.route = std::move(facts.label);
  result.rule = std::move(facts.rule);
  result.upstream_group = std::move(facts.group);
  result.upstream = std::move(facts.upstream);
  result.stream = std::move(*connected);
  result.selection = facts.selection;
  co_return result;
}

}  // namespace oxbrow::server
