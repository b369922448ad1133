/*
 * Runs a client's UDP association from its first datagram to its cleanup. Each datagram is
 * checked, decoded and routed, then sent through a flow kept per target in a table. A pump started
 * with each flow puts the answers on a bounded channel, from which another loop encodes them and
 * sends them to the client. The loops share the socket, the table and the channel without a lock,
 * so they must not run in parallel on several threads. When one of them ends, the others are
 * cancelled and the association is taken down.
 */
#include "udp/relay.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "protocol/socks/udp_codec.hpp"
#include "udp/gauge.hpp"
#include "udp/policy.hpp"
#include "udp/upstream_flows.hpp"

namespace oxbrow::udp {
namespace {

namespace net = boost::asio;
constexpr const char* kTarget = "oxbrow_udp::relay";

using Drop = core::UdpRelayStats::Word core::UdpRelayStats::*;

// Counts one drop in `counter` and reports success: a dropped datagram is not an error.
core::Result<void, UdpRelayError> dropped(const UdpAssociationContext& context, Drop counter) {
  ++((*context.stats).*counter);
  return {};
}

// Makes the callback that a flow's pump calls with each answer. It holds its own channel handle
// and a share of the stats, because the detached pump can outlast the association. try_send does
// not wait: a slow client costs dropped answers, not a stalled pump.
std::function<void(const Answer&)> deliver_to(ResponseChannel responses, std::shared_ptr<core::UdpRelayStats> stats) {
  return [responses, stats](const Answer& answer) mutable {
    auto sent = responses.try_send(
        UdpResponse{std::vector<uint8_t>(answer.payload.begin(), answer.payload.end()), answer.source});
    if (sent) return;
    // Only a full channel counts as a drop. A closed one means the association has finished, so
    // the answer has nowhere to go and is just logged.
    if (sent.error().kind == core::async::TrySendError<UdpResponse>::Kind::full) {
      ++stats->dropped_response_channel_full;
      ++stats->dropped_packets;
      OXBROW_DEBUG(kTarget, "UDP response channel full; response datagram dropped");
    } else {
      OXBROW_DEBUG(kTarget, "udp relay: response channel closed, dropping datagram");
    }
  };
}

// The flow key a route outcome leads to, or none when the datagram must be dropped.
struct Routed {
  FlowKey key;
  std::optional<routing::UpstreamLease> lease;
  UdpUpstreamKind upstream;
  std::vector<core::Hop> hops;
};

std::optional<Routed> route_datagram(const UdpEndpoint& client, const SocksAddr& target,
                                     const UdpAssociationContext& context) {
  routing::RouteRequest request;
  // The route request takes a TCP endpoint as its source, so the client's UDP address and port are
  // carried in one unchanged.
  request.source = net::ip::tcp::endpoint(client.address(), client.port());
  request.target = target.to_target();
  request.listener = context.listener_name;
  if (context.identity) request.identity = *context.identity;
  request.transport = routing::RouteTransport::Udp;
  request.protocol = core::InboundProtocol::Socks5;
  auto outcome = context.router->route(request);
  if (auto* direct = std::get_if<routing::RouteOutcome::Direct>(&outcome.value)) {
    if (direct->mode == routing::SelectionMode::DirectFallback) {
      OXBROW_DEBUG(kTarget, "UDP using direct fallback", {"target", target.host_string()});
    }
    // A direct route has no upstream, so the id, the lease and the hops stay empty; open_flow does
    // not read them for this kind.
    return Routed{FlowKey{FlowKey::Kind::Direct, {}, target}, std::nullopt, {}, {}};
  }
  auto* upstream = std::get_if<routing::RouteOutcome::Upstream>(&outcome.value);
  // An outcome that is neither direct nor upstream gives none, which the caller counts as a
  // dropped packet.
  if (!upstream) return std::nullopt;
  Routed routed;
  routed.hops = upstream->chain ? upstream->chain->hops : std::vector<core::Hop>{};
  // Needs the hops filled in first. A route without a chain is classified from an empty list.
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

// Opens the flow of `routed.key`. A failure that is only counted comes back as a value-less
// error text of none.
struct Opened {
  std::shared_ptr<TargetFlow> flow;
  routing::ActiveUpstream upstream;
};

// `routed` is a reference used across suspension points, so the caller must keep it alive until
// this ends; handle_client_datagram holds it in its own frame.
net::awaitable<core::Result<Opened, std::optional<UdpRelayError>>> open_flow(Routed& routed,
                                                                            const UdpAssociationContext& context) {
  using Failed = core::Result<Opened, std::optional<UdpRelayError>>;
  const SocksAddr& target = routed.key.target;
  switch (routed.key.kind) {
    case FlowKey::Kind::Direct: {
      auto flow = co_await DirectFlow::open(
          target, DirectFlowOptions{context.upstream_udp_bind, context.allow_private_egress, context.resolver});
      if (!flow) co_return Failed(core::unexpected(std::optional(flow.error())));
      co_return Opened{std::move(*flow), {}};
    }
    case FlowKey::Kind::Socks5Upstream: {
      // front() needs at least one hop, so this case depends on classify_udp_upstream not
      // reporting the kind for an empty list. The Shadowsocks case depends on it for the method
      // and password as well.
      auto flow = co_await Socks5UpstreamFlow::open(routed.hops.front(), target, context.upstream_connect_timeout,
                                                    context.upstream_udp_bind, *context.clock, *context.resolver);
      // No error text here, so the caller counts a dropped packet. The direct and Shadowsocks
      // cases pass their error on instead, and receive_datagrams logs it.
      if (!flow) co_return Failed(core::unexpected(std::nullopt));
      co_return Opened{std::move(*flow), routing::ActiveUpstream(routed.lease->mark_active())};
    }
    case FlowKey::Kind::ShadowsocksUpstream: {
      auto flow = co_await ShadowsocksUpstreamFlow::open(routed.hops.front(), target, *routed.upstream.method,
                                                         *routed.upstream.password, context.upstream_udp_bind,
                                                         *context.resolver);
      if (!flow) co_return Failed(core::unexpected(std::optional(flow.error())));
      co_return Opened{std::move(*flow), routing::ActiveUpstream(routed.lease->mark_active())};
    }
    case FlowKey::Kind::Composed: {
      // Taken before the open, unlike in the cases above, so it spans the setup of the whole
      // chain. On failure it ends with this frame; on success it moves into the table entry with
      // the flow.
      routing::ActiveUpstream guard(routed.lease->mark_active());
      auto flow = co_await ComposedFlow::open(routed.hops, context.upstream_udp_bind, *context.clock,
                                              *context.resolver);
      if (!flow) {
        OXBROW_DEBUG(kTarget, "failed to create composed UDP flow", {"error", flow.error().to_string()});
        co_return Failed(core::unexpected(std::nullopt));
      }
      co_return Opened{std::move(*flow), std::move(guard)};
    }
  }
  co_return Failed(core::unexpected(std::nullopt));
}

}  // namespace

// Takes one datagram through size check, decoding, policy, routing, flow lookup and sending. A
// datagram dropped on the way is counted and reported as success; an error comes back only when
// opening a flow gives one.
net::awaitable<core::Result<void, UdpRelayError>> handle_client_datagram(const UdpEndpoint& client,
                                                                         std::span<const uint8_t> datagram,
                                                                         FlowTable& table,
                                                                         const UdpAssociationContext& context,
                                                                         ResponseChannel responses) {
  using S = core::UdpRelayStats;
  // With a limit of 1500 the association reads into 1501 bytes. A datagram of 1500 passes, while a
  // longer one arrives as 1501 and is dropped here rather than forwarded cut short.
  if (datagram.size() > context.max_datagram_size) co_return dropped(context, &S::decode_errors);
  auto packet = protocol::socks::decode_udp_packet(datagram);
  if (!packet) co_return dropped(context, &S::decode_errors);
  const SocksAddr& target = packet->destination;
  // A domain passes unresolved at this point. For a direct route, open_flow hands the same flag on
  // together with the resolver.
  if (!check_udp_target(target, context.allow_private_egress)) co_return dropped(context, &S::dropped_packets);
  auto routed = route_datagram(client, target, context);
  if (!routed) co_return dropped(context, &S::dropped_packets);

  auto found = table.find(routed->key);
  if (found != table.end() && (found->second.pump->ended || found->second.flow->ended())) {
    // Its answers would no longer be read: open the flow afresh.
    table.erase(found);
    saturating_decrement(context.stats->target_flows_active);
    // The erase made this iterator invalid. Setting it to end() leads into the opening branch
    // below.
    found = table.end();
  }
  if (found == table.end()) {
    // Tested only for a new flow, so at the limit datagrams to targets already in the table still
    // go out. An ended flow was erased above and has freed its place.
    if (table.size() >= context.max_targets_per_association) co_return dropped(context, &S::dropped_packets);
    // Other loops run while this waits, and the sweep may change the table. No iterator from
    // before the wait is used afterwards; emplace gives a fresh one.
    auto opened = co_await open_flow(*routed, context);
    if (!opened) {
      if (opened.error()) co_return core::unexpected(std::move(*opened.error()));
      co_return dropped(context, &S::dropped_packets);
    }
    const auto now = context.clock->now();
    found = table.emplace(routed->key, FlowEntry(opened->flow, now, std::move(opened->upstream))).first;
    ++context.stats->target_flows_active;
    ++context.stats->target_flows_total;
    // One pump per flow, started when the flow enters the table. It is given the entry's pump
    // state, whose `ended` flag the lookup above tests on a later datagram.
    net::co_spawn(co_await net::this_coro::executor,
                  pump_responses(opened->flow, found->second.pump, *context.clock,
                                 deliver_to(std::move(responses), context.stats)),
                  net::detached);
  } else {
    found->second.last_activity = context.clock->now();
  }
  // An own reference, because the sweep may erase the entry while the send is suspended. The flow
  // then lives until the send is done, and `found` is not touched again.
  const std::shared_ptr<TargetFlow> flow = found->second.flow;
  auto sent = co_await flow->send_to(target, packet->payload);
  if (!sent) co_return dropped(context, &S::dropped_packets);
  // Counted only after a successful send, and in payload bytes without the SOCKS5 header.
  ++context.stats->packets_up;
  context.stats->bytes_up += packet->payload.size();
  co_return core::Result<void, UdpRelayError>{};
}

namespace {

// Holds everything one association uses. The loops are member coroutines that work through `this`,
// so the object must stay in place until run() has ended.
class Association {
 public:
  Association(std::shared_ptr<const UdpAssociationContext> context, UdpSocket socket,
              std::shared_ptr<UdpAssociationHandle> handle)
      : context_(std::move(context)),
        socket_(std::move(socket)),
        handle_(std::move(handle)),
        // One byte more than the limit, so that a longer datagram shows as such instead of
        // arriving cut to size.
        receive_buffer_(context_->max_datagram_size + 1),
        responses_(kResponseChannelCapacity),
        guard_(context_->registry, context_->stats, handle_) {
    // Raised once guard_ exists, so each way out lowers the gauge once: through finish(), which
    // disarms the guard, or through the guard's destructor if run() is abandoned.
    ++context_->stats->associations_active;
    ++context_->stats->associations_total;
  }

  net::awaitable<core::Result<void, UdpRelayError>> run() {
    using namespace net::experimental::awaitable_operators;
    // The operator cancels the remaining operations when one completes and resumes only after all
    // have stopped, so finish() has the table to itself.
    auto ended = co_await (receive_datagrams() || send_answers() || watch_idleness() || sweep_flows() ||
                           handle_->cancel().wait_quietly());
    finish();
    // Index 0 is receive_datagrams, which returns only on a socket error. The idle timeout and a
    // cancelled token are ordinary ends and report success.
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    co_return core::Result<void, UdpRelayError>{};
  }

 private:
  const UdpAssociationState& state() const { return *handle_->state(); }
  std::string id_text() const { return to_string(handle_->id()); }

  net::awaitable<core::Result<void, UdpRelayError>> receive_datagrams() {
    UdpEndpoint source;
    for (;;) {
      auto [ec, n] = co_await socket_.async_receive_from(net::buffer(receive_buffer_), source,
                                                        net::as_tuple(net::use_awaitable));
      // A socket error ends the loop and with it the association, whereas a refused or failed
      // datagram below only moves on to the next.
      if (ec) co_return core::unexpected(UdpRelayError::io(core::IoError::from_error_code(ec)));
      auto admitted = handle_->state()->check_client(source, context_->client_pin);
      if (!admitted) {
        OXBROW_TRACE(kTarget, fmt::format("rejecting packet from unpinned client: {}", admitted.error().to_string()),
                     {"association_id", id_text()},
                     {"client_addr", core::TargetAddr{core::TargetHost(source.address()), source.port()}.to_string()});
        ++context_->stats->dropped_packets;
        continue;
      }
      // Comes after the client check, so datagrams from a stranger do not keep the association
      // alive.
      handle_->state()->touch(context_->clock->now());
      // The span points into receive_buffer_, which the next receive overwrites, so handling must
      // finish first. Datagrams are thus handled one at a time, and a slow flow opening delays
      // those behind it.
      auto handled = co_await handle_client_datagram(source, std::span<const uint8_t>(receive_buffer_.data(), n),
                                                     table_, *context_, responses_);
      if (!handled) {
        OXBROW_TRACE(kTarget, fmt::format("datagram handling error: {}", handled.error().to_string()),
                     {"association_id", id_text()});
      }
    }
  }

  net::awaitable<void> send_answers() {
    for (;;) {
      auto answer = co_await responses_.receive();
      if (!answer) co_return;
      co_await send_answer(*answer);
    }
  }

  net::awaitable<void> send_answer(const UdpResponse& answer) {
    // Read anew for each answer, so without pinning an answer goes to the latest accepted source,
    // even if another one sent the question.
    const auto client = state().pinned_client();
    if (!client) co_return;
    // The buffer is reused for every answer. That works because send_answers waits for each send
    // to finish before it takes the next answer.
    auto encoded = protocol::socks::encode_udp_packet(answer.source, answer.payload, encode_buffer_);
    if (!encoded) {
      OXBROW_DEBUG(kTarget, "failed to encode UDP response", {"error", encoded.error().to_string()});
      ++context_->stats->dropped_encode_errors;
      ++context_->stats->dropped_packets;
      co_return;
    }
    auto sent = co_await send_datagram(socket_, encode_buffer_, *client);
    if (!sent) {
      OXBROW_DEBUG(kTarget, "failed to send UDP response", {"error", sent.error().to_string()},
                   {"client", core::TargetAddr{core::TargetHost(client->address()), client->port()}.to_string()});
      ++context_->stats->dropped_send_errors;
      ++context_->stats->dropped_packets;
      co_return;
    }
    ++context_->stats->packets_down;
    context_->stats->bytes_down += answer.payload.size();
  }

  // Ticks at once, then a full period after each tick, however late it came.
  template <class OnTick>
  net::awaitable<void> every(core::Clock::duration period, OnTick on_tick) {
    const core::Clock& clock = *context_->clock;
    // With a period of zero the next tick would always be due already and the loop would spin, so
    // one millisecond is the least.
    period = std::max(period, core::Clock::duration(std::chrono::milliseconds(1)));
    auto next = clock.now();
    for (;;) {
      co_await clock.sleep_until(next);
      if (!on_tick(clock.now())) co_return;
      next = clock.now() + period;
    }
  }

  // Looks once per timeout, so the end can come up to nearly two timeouts after the last datagram.
  // With 60 s and ticks at 0, 60 and 120, a last datagram at 1 s shows 59 s idle at the second
  // tick and stays; at the third it shows 119 s and ends. A timeout of zero ends the association
  // at the first tick.
  net::awaitable<void> watch_idleness() {
    co_await every(context_->idle_timeout, [this](core::Clock::time_point now) {
      const auto last = state().last_activity();
      // Clamped to zero so that an activity time later than this reading does not give a negative
      // span.
      const auto idle = last > now ? core::Clock::duration::zero() : now - last;
      if (idle < context_->idle_timeout) return true;
      OXBROW_DEBUG(kTarget, "UDP association idle timeout", {"association_id", id_text()});
      ++context_->stats->association_timeouts;
      // Stops the ticking, which completes this loop and thereby ends run().
      return false;
    });
  }

  net::awaitable<void> sweep_flows() {
    co_await every(context_->target_idle_timeout, [this](core::Clock::time_point now) {
      // Runs without suspending, so it cannot interrupt another loop halfway through a change to
      // the table. The gauge is passed along to follow the entries removed.
      reap_idle_flows(table_, now, context_->target_idle_timeout, context_->stats->target_flows_active);
      return true;
    });
  }

  // The regular cleanup, called once the loops have stopped. Closing the handle cancels the token
  // shared with whoever opened the association. Disarming keeps the guard from lowering the gauge
  // again, and closing the channel makes later answers from a detached pump fail to send.
  void finish() {
    saturating_decrement(context_->stats->associations_active);
    drain_flow_table(table_, context_->stats->target_flows_active);
    handle_->close();
    guard_.disarm();
    context_->registry->remove(handle_->id());
    responses_.close();
  }

  // The order of the members matters: context_ and handle_ must be set before receive_buffer_ and
  // guard_ read them. guard_ comes last and so is destroyed first, while the others still exist.
  std::shared_ptr<const UdpAssociationContext> context_;
  UdpSocket socket_;
  std::shared_ptr<UdpAssociationHandle> handle_;
  std::vector<uint8_t> receive_buffer_;
  std::vector<uint8_t> encode_buffer_;
  FlowTable table_;
  ResponseChannel responses_;
  UdpAssociationGuard guard_;
};

}  // namespace

net::awaitable<core::Result<void, UdpRelayError>> run_udp_association(
    std::shared_ptr<const UdpAssociationContext> context, UdpSocket socket,
    std::shared_ptr<UdpAssociationHandle> handle) {
  Association association(std::move(context), std::move(socket), std::move(handle));
  // Awaited here rather than handed back as an awaitable, because run() works on the object in
  // this frame.
  co_return co_await association.run();
}

net::awaitable<void> serve_udp_association(std::shared_ptr<const UdpAssociationContext> context, UdpSocket socket,
                                           std::shared_ptr<UdpAssociationHandle> handle) {
  // Copied before the context and the handle are moved into the call, since both values are needed
  // for the report afterwards.
  const auto stats = context->stats;
  const auto id = handle->id();
  auto outcome = co_await run_udp_association(std::move(context), std::move(socket), std::move(handle));
  if (outcome) co_return;
  ++stats->association_failures;
  OXBROW_WARN("oxbrow_runtime::supervisor::udp_runtime", "UDP relay ended with error",
              {"error", outcome.error().to_string()}, {"association_id", to_string(id)});
}

}  // namespace oxbrow::udp
