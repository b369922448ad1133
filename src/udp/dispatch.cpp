#include "udp/dispatch.hpp"

#include "udp/gauge.hpp"
#include "udp/upstream_flows.hpp"

namespace oxbrow::udp {
namespace net = boost::asio;

std::optional<Routed> route_datagram(routing::RouteResolver& router, const UdpEndpoint& client,
                                     const SocksAddr& target, const RouteSource& source) {
  routing::RouteRequest request;
  request.source = net::ip::tcp::endpoint(client.address(), client.port());
  request.target = target.to_target();
  request.listener = source.listener;
  request.identity = source.identity;
  request.transport = routing::RouteTransport::Udp;
  request.protocol = source.front == Front::Standalone ? core::InboundProtocol::Shadowsocks
                                                       : core::InboundProtocol::Socks5;
  auto outcome = router.route(request);
  if (auto* direct = std::get_if<routing::RouteOutcome::Direct>(&outcome.value)) {
    if (direct->mode == routing::SelectionMode::DirectFallback) {
      if (source.front == Front::Standalone) {
        OXBROW_DEBUG("oxbrow_udp::standalone_shadowsocks", "Shadowsocks UDP standalone using direct fallback",
                     {"target", target.host_string()});
      } else {
        OXBROW_DEBUG("oxbrow_udp::relay", "UDP using direct fallback", {"target", target.host_string()});
      }
    }
    return Routed{FlowKey{FlowKey::Kind::Direct, {}, target}, std::nullopt, {}, {}};
  }
  auto* upstream = std::get_if<routing::RouteOutcome::Upstream>(&outcome.value);
  if (!upstream) return std::nullopt;
  Routed routed;
  routed.hops = upstream->chain ? upstream->chain->hops : std::vector<core::Hop>{};
  routed.upstream = classify_udp_upstream(routed.hops);
  using K = UdpUpstreamKind::Kind;
  FlowKey::Kind kind;
  switch (routed.upstream.kind) {
    case K::Socks5: kind = FlowKey::Kind::Socks5Upstream; break;
    case K::Shadowsocks: kind = FlowKey::Kind::ShadowsocksUpstream; break;
    case K::Composed: kind = FlowKey::Kind::Composed; break;
    default: return std::nullopt;
  }
  routed.key = FlowKey{kind, upstream->upstream_id, target};
  routed.lease.emplace(std::move(upstream->lease));
  return routed;
}

bool drop_if_deaf(FlowTable& table, FlowTable::iterator entry, const FlowGauges& gauges) {
  if (!entry->second.pump->ended && !entry->second.flow->ended()) return false;
  table.erase(entry);
  saturating_decrement(*gauges.active);
  return true;
}

net::awaitable<core::Result<Opened, std::optional<UdpRelayError>>> open_flow(Routed& routed,
                                                                            const FlowOptions& options) {
  using Failed = core::Result<Opened, std::optional<UdpRelayError>>;
  const SocksAddr& target = routed.key.target;
  switch (routed.key.kind) {
    case FlowKey::Kind::Direct: {
      const DirectFlowOptions direct{options.bind, options.allow_private_egress, options.resolver};
      auto flow = co_await DirectFlow::open(target, direct);
      if (!flow) co_return Failed(core::unexpected(std::optional(flow.error())));
      co_return Opened{std::move(*flow), {}};
    }
    case FlowKey::Kind::Socks5Upstream: {
      auto flow = co_await Socks5UpstreamFlow::open(routed.hops.front(), target, options.socks5_timeout, options.bind,
                                                    *options.clock, *options.resolver);
      if (!flow) co_return Failed(core::unexpected(std::nullopt));
      co_return Opened{std::move(*flow), routing::ActiveUpstream(routed.lease->mark_active())};
    }
    case FlowKey::Kind::ShadowsocksUpstream: {
      auto flow = co_await ShadowsocksUpstreamFlow::open(routed.hops.front(), target, *routed.upstream.method,
                                                         *routed.upstream.password, options.bind, *options.resolver);
      if (!flow) co_return Failed(core::unexpected(std::optional(flow.error())));
      co_return Opened{std::move(*flow), routing::ActiveUpstream(routed.lease->mark_active())};
    }
    case FlowKey::Kind::Composed: {
      routing::ActiveUpstream guard(routed.lease->mark_active());
      auto flow = co_await ComposedFlow::open(routed.hops, options.bind, *options.clock, *options.resolver);
      if (!flow) {
        OXBROW_UDP_LOG(OXBROW_DEBUG, options.front, "failed to create composed UDP flow",
                       {"error", flow.error().to_string()});
        co_return Failed(core::unexpected(std::nullopt));
      }
      co_return Opened{std::move(*flow), std::move(guard)};
    }
  }
  co_return Failed(core::unexpected(std::nullopt));
}

}  // namespace oxbrow::udp
