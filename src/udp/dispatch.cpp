/*
 * Decides how a client's UDP datagram leaves and opens the flow that carries it. Routing yields a
 * flow key, the hops and a lease; the opener then puts a pending entry in the flow table and
 * connects in a background task. Datagrams that arrive meanwhile wait in that entry's backlog,
 * which the task sends in order before the open flow takes the entry's place. Nothing here locks
 * the table, so everything that touches it must run on one executor without overlapping.
 */
#include "udp/dispatch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/async/until_cancelled.hpp"
#include "core/gauge.hpp"
#include "udp/composed_flow.hpp"

namespace oxbrow::udp {
namespace net = boost::asio;

namespace {

std::string protocol_list_label(const std::vector<core::ProtocolKind>& protocols) {
  std::vector<std::string_view> names;
  for (auto p : protocols) names.push_back(core::debug_name(p));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

}  // namespace

// Chains of no hop or one hop that find no usable row keep the default kind and carry a label
// saying what was met. Longer chains never consult the rows.
UdpUpstreamKind classify_udp_upstream(std::span<const core::Hop> hops, UdpUpstreamTable rows) {
  using K = UdpUpstreamKind::Kind;
  UdpUpstreamKind out;
  if (hops.empty()) {
    out.label = "direct";
    return out;
  }
  if (hops.size() >= 2) {
    // One hop that cannot be a layer rules out the whole chain.
    out.kind = std::all_of(hops.begin(), hops.end(), can_compose) ? K::Composed : K::UnsupportedComposition;
    return out;
  }
  const core::Hop& hop = hops.front();
  if (hop.protocols.size() != 1) {
    out.label = protocol_list_label(hop.protocols);
    return out;
  }
  const core::ProtocolKind protocol = hop.protocols.front();
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const UdpUpstreamRow& r) { return r.protocol == protocol; });
  if (row == rows.end()) {
    out.label = std::string(core::debug_name(protocol));
    return out;
  }
  if (auto lacking = row->lacks(hop)) {
    out.label = std::string(*lacking);
    return out;
  }
  out.kind = K::Upstream;
  // Points into the caller's table, which must therefore outlive this result and each Routed that
  // holds it.
  out.row = &*row;
  return out;
}

core::Result<Routed, RouteRefusal> route_datagram(routing::RouteResolver& router, const UdpEndpoint& client,
                                                  const SocksAddr& target, const RouteSource& source) {
  routing::RouteRequest request;
  request.source = net::ip::tcp::endpoint(client.address(), client.port());
  request.target = target.to_target();
  request.listener = source.listener;
  request.identity = source.identity;
  request.transport = routing::RouteTransport::Udp;
  request.protocol = source.protocol;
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
    // A direct flow has no hops and no lease, so code that marks a lease active must not run for
    // it.
    return Routed{FlowKey{FlowKey::Kind::Direct, {}, target}, std::nullopt, {}, {}};
  }
  auto* upstream = std::get_if<routing::RouteOutcome::Upstream>(&outcome.value);
  // An outcome that is neither direct nor upstream counts as a rejection.
  if (!upstream) return core::unexpected(RouteRefusal::Rejected);
  Routed routed;
  routed.hops = upstream->chain ? upstream->chain->hops : std::vector<core::Hop>{};
  routed.upstream = classify_udp_upstream(routed.hops, source.upstreams);
  using K = UdpUpstreamKind::Kind;
  switch (routed.upstream.kind) {
    case K::Upstream:
      routed.key = FlowKey{FlowKey::Kind::Upstream, upstream->upstream_id, target, routed.upstream.row->protocol};
      break;
    case K::Composed: routed.key = FlowKey{FlowKey::Kind::Composed, upstream->upstream_id, target}; break;
    default: return core::unexpected(RouteRefusal::UpstreamWithoutUdp);
  }
  // Taken only once the route is known to carry UDP; on the refusal above, the lease goes away
  // with the outcome.
  routed.lease.emplace(std::move(upstream->lease));
  return routed;
}

// Flow and pump must both be set, so this is for entries already open. A true result means the
// entry is erased and the iterator invalid. The decrement pairs with the increment made when the
// flow took its entry.
bool drop_if_deaf(FlowTable& table, FlowTable::iterator entry, const FlowGauges& gauges) {
  if (!entry->second.pump->ended && !entry->second.flow->ended()) return false;
  table.erase(entry);
  core::saturating_decrement(*gauges.active);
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
    case FlowKey::Kind::Upstream: {
      auto flow = co_await routed.upstream.row->open(routed, options);
      if (!flow) co_return Failed(core::unexpected(std::move(flow.error())));
      co_return Opened{std::move(*flow), routing::ActiveUpstream(routed.lease->mark_active())};
    }
    case FlowKey::Kind::Composed: {
      // Marked active before any hop is contacted, so the guard spans the whole opening and is
      // released if it fails. The single-hop case marks only after its flow is open.
      routing::ActiveUpstream guard(routed.lease->mark_active());
      auto flow = co_await ComposedFlow::open(routed.hops, options.bind, *options.clock, *options.resolver);
      if (!flow) {
        OXBROW_UDP_LOG(OXBROW_DEBUG, options.front, "failed to create composed UDP flow",
                       {"error", flow.error().to_string()});
        // The empty error tells the caller there is nothing more to report, as the cause was
        // logged just above.
        co_return Failed(core::unexpected(std::nullopt));
      }
      co_return Opened{std::move(*flow), std::move(guard)};
    }
  }
  co_return Failed(core::unexpected(std::nullopt));
}

namespace {

// The entry whose backlog `pending` is, while both the entry and its table are there.
FlowEntry* opening_entry(const std::weak_ptr<FlowTable>& table, const std::weak_ptr<PendingFlow>& pending,
                         const FlowKey& key) {
  auto flows = table.lock();
  auto backlog = pending.lock();
  if (!flows || !backlog) return nullptr;
  auto found = flows->find(key);
  // The key may have been erased and opened anew in the meantime, so the backlog's identity is
  // compared too. The returned pointer holds good only until the next wait, since the table can
  // change there.
  if (found == flows->end() || found->second.opening != backlog) return nullptr;
  return &found->second;
}

// Arguments are taken by value because the task outlives the call that starts it. The weak
// pointers let the table or the entry go away meanwhile, which the task takes as a sign to give
// up.
net::awaitable<void> open_for_entry(std::weak_ptr<FlowTable> table, std::weak_ptr<PendingFlow> pending, Routed routed,
                                    FlowOptions options, FlowGauges gauges, FlowHooks hooks,
                                    core::async::CancellationToken stop) {
  auto opened = co_await open_flow(routed, options);
  if (!opened) {
    if (stop.is_cancelled()) co_return;
    // Counts the datagrams lost with the opening: a first one and two that joined it make 3. If
    // the entry has gone, 1 is reported.
    std::size_t waited = 1;
    if (FlowEntry* entry = opening_entry(table, pending, routed.key)) {
      waited = entry->opening->waiting.size();
      // Erased before the hook runs, so the next datagram for this key finds no dead backlog to
      // join.
      table.lock()->erase(routed.key);
    }
    hooks.not_opened(opened.error(), waited);
    co_return;
  }
  // Owned here until it takes the entry's place: dropping it closes the flow.
  FlowEntry open(opened->flow, options.clock->now(), std::move(opened->upstream));
  if (stop.is_cancelled()) co_return;
  // Started before the first send, so that answers to the backlog have a reader.
  net::co_spawn(co_await net::this_coro::executor,
                pump_responses(open.flow, open.pump, *options.clock, std::move(hooks.deliver)), net::detached);
  // Sends in arrival order, while the entry still takes what comes meanwhile.
  for (;;) {
    // Looked up again on every pass, because the sends below wait and the entry may be gone or
    // replaced afterwards.
    FlowEntry* entry = opening_entry(table, pending, routed.key);
    if (!entry) co_return;
    // No wait lies between finding the backlog empty and replacing the entry, so no datagram can
    // join a backlog that nobody will send.
    if (entry->opening->waiting.empty()) {
      // The entry was stamped before the backlog went out, and a slow drain must not count as idle
      // time.
      open.last_activity = options.clock->now();
      *entry = std::move(open);
      ++*gauges.active;
      ++*gauges.total;
      co_return;
    }
    std::vector<std::vector<uint8_t>> batch;
    // Swapped out because new datagrams may be appended during a send, which would invalidate the
    // loop's iterators. With the byte count reset, they get the full allowance again.
    batch.swap(entry->opening->waiting);
    entry->opening->waiting_bytes = 0;
    // A failed send goes to the hook and the rest of the batch still follows.
    for (const auto& payload : batch) hooks.sent(co_await open.flow->send_to(routed.key.target, payload), payload.size());
  }
}

}  // namespace

// A payload that fills the limit exactly is accepted. One that exceeds it is refused whole,
// leaving the backlog unchanged.
bool wait_for_opening(PendingFlow& pending, std::span<const uint8_t> payload) {
  if (pending.waiting_bytes + payload.size() > kOpeningBacklogBytes) return false;
  pending.waiting.emplace_back(payload.begin(), payload.end());
  pending.waiting_bytes += payload.size();
  return true;
}

void FlowOpenings::start(const std::shared_ptr<FlowTable>& table, Routed routed, const FlowOptions& options,
                         FlowGauges gauges, std::span<const uint8_t> first, FlowHooks hooks) {
  auto pending = std::make_shared<PendingFlow>();
  wait_for_opening(*pending, first);
  // The entry goes in before the task starts, so later datagrams find a backlog to join. After
  // this call the entry alone owns the backlog, and erasing or replacing it makes the task give
  // up.
  table->insert_or_assign(routed.key, FlowEntry(pending, options.clock->now()));
  tasks_.spawn(executor_, core::async::run_until_cancelled(
                              stop_, open_for_entry(table, pending, std::move(routed), options, gauges,
                                                    std::move(hooks), stop_)));
}

net::awaitable<void> FlowOpenings::stop() {
  // Cancelling comes first, as the wait below would otherwise last until every opening ran its
  // course.
  stop_.cancel();
  tasks_.close();
  co_await tasks_.wait();
}

}  // namespace oxbrow::udp
