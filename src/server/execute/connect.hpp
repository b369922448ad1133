#pragma once
// The routed connect: one route decision turned into one connected stream towards the target,
// directly or through the chosen upstream's hop chain, under the connect timeout.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/stream.hpp"
#include "routing/table.hpp"
#include "routing/upstream.hpp"
#include "inbound/connect_failure.hpp"
#include "server/execute/context.hpp"

namespace oxbrow::server {

using routing::ActiveUpstream;

struct UpstreamConnection {
  std::string route;
  std::optional<std::string> rule;
  // Absent for a direct route.
  std::optional<std::string> upstream_group;
  std::optional<std::string> upstream;
  core::BoxedStream stream;
  // Set for an upstream route; counts as one active connection until released.
  ActiveUpstream upstream_ref;
  routing::SelectionMode selection = routing::SelectionMode::Normal;
};

// "direct", "direct(fallback)" or "upstream(group/upstream)"; only for Direct and Upstream.
std::string route_label(const routing::RouteOutcome& outcome);

// Routes the request and connects. A rejected route is PolicyDenied with nothing recorded or
// dialed. Records the route decision and, for an upstream route, the open or its failure.
// The request's texts and the context must outlive the call.
boost::asio::awaitable<core::Result<UpstreamConnection, inbound::ConnectFailure>> connect_upstream(
    const routing::RouteRequest& request, const ConnectionContext& context);

}  // namespace oxbrow::server
