/*
 * Carries one client's UDP traffic by racing five coroutines: receiving, answering, two timers and
 * a wait for cancellation; the first to finish stops the rest. A client datagram passes the client
 * check, decoding, the target policy and routing before it reaches a flow from the table. Answers
 * come back through a channel that the flows' hooks fill and one sender drains. The counters in
 * the context are shared by both directions, and teardown waits until the race is over and pending
 * openings have stopped.
 */
#include "protocol/socks/udp/relay.hpp"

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
#include "udp/dispatch.hpp"
#include "core/gauge.hpp"
#include "udp/policy.hpp"
#include "udp/ticker.hpp"

namespace oxbrow::protocol::socks::udp {
using namespace oxbrow::udp;

namespace {

namespace net = boost::asio;
constexpr const char* kTarget = "oxbrow_udp::relay";

using Drop = udp::UdpRelayStats::Word udp::UdpRelayStats::*;

void dropped(const UdpAssociationContext& context, Drop counter) { ++((*context.stats).*counter); }

// Counts payload bytes without the SOCKS5 header: 100 bytes sent by the client behind a 10-byte
// IPv4 header add 100 to bytes_up. A failed send adds only to the drops.
void count_sent(udp::UdpRelayStats& stats, const core::Result<void, std::string>& sent, std::size_t payload_bytes) {
  if (!sent) {
    ++stats.dropped_packets;
    return;
  }
  ++stats.packets_up;
  stats.bytes_up += payload_bytes;
}

// The hooks hold the counters by shared pointer and the id by value, so they never refer back to
// the association that created them.
FlowHooks hooks_for(ResponseChannel responses, const std::shared_ptr<udp::UdpRelayStats>& stats,
                    UdpAssociationId id) {
  FlowHooks hooks;
  hooks.deliver = offer_to(std::move(responses), stats, Front::Association, [](const Answer& answer) {
    return UdpResponse{std::vector<uint8_t>(answer.payload.begin(), answer.payload.end()), answer.source};
  });
  hooks.sent = [stats](const core::Result<void, std::string>& sent, std::size_t payload_bytes) {
    count_sent(*stats, sent, payload_bytes);
  };
  // An error is the first datagram's fate, logged and not counted; the rest are drops.
  hooks.not_opened = [stats, id](const std::optional<UdpRelayError>& error, std::size_t datagrams) {
    // With an error and 3 datagrams, 2 are added to the drops; without an error all 3 are. The
    // count is unsigned, so an error must come with at least one datagram.
    if (error) {
      OXBROW_TRACE(kTarget, fmt::format("datagram handling error: {}", error->to_string()),
                   {"association_id", to_string(id)});
      --datagrams;
    }
    stats->dropped_packets += datagrams;
  };
  return hooks;
}

}  // namespace

net::awaitable<void> handle_client_datagram(const UdpEndpoint& client, std::span<const uint8_t> datagram,
                                            AssociationFlows& flows, const UdpAssociationContext& context,
                                            ResponseChannel responses) {
  using S = udp::UdpRelayStats;
  // With a limit of 1500 the receive buffer holds 1501 bytes, so a 1600-byte datagram arrives here
  // as 1501 and is refused. This and a malformed header raise decode_errors alone, not
  // dropped_packets.
  if (datagram.size() > context.max_datagram_size) co_return dropped(context, &S::decode_errors);
  auto packet = protocol::socks::decode_udp_packet(datagram);
  if (!packet) co_return dropped(context, &S::decode_errors);
  const SocksAddr& target = packet->destination;
  if (!check_udp_target(target, context.allow_private_egress)) co_return dropped(context, &S::dropped_packets);
  const RouteSource source{context.listener_name,
                           context.identity ? std::optional<std::string_view>(*context.identity) : std::nullopt,
                           Front::Association, core::InboundProtocol::Socks5, context.upstreams};
  auto routed = route_datagram(*context.router, client, target, source);
  if (!routed) co_return dropped(context, &S::dropped_packets);

  const FlowOptions options{context.upstream_udp_bind, context.upstream_connect_timeout,
                            context.allow_private_egress, context.clock, context.resolver, Front::Association};
  const std::shared_ptr<FlowTable>& table = flows.table;
  // The first lambda admits a new flow only below the limit: with 64, it agrees at 63 flows and
  // refuses at 64. The second moves the response channel into the hooks, so it is good for a
  // single call.
  auto found = find_or_open(
      table, *routed, packet->payload, options,
      FlowGauges{&context.stats->target_flows_active, &context.stats->target_flows_total}, flows.openings,
      [&] { return table->size() < context.max_targets_per_association; },
      [&] { return hooks_for(std::move(responses), context.stats, flows.id); });
  // Three outcomes: an open flow sends now and the result is counted here; a datagram waiting for
  // its flow is left to the hooks, since counting it here would count it twice; neither means it
  // was dropped.
  if (found.flow) {
    count_sent(*context.stats, co_await found.flow->send_to(target, packet->payload), packet->payload.size());
  } else if (!found.waiting) {
    dropped(context, &S::dropped_packets);
  }
}

namespace {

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
        flows_(socket_.get_executor(), handle_->id()),
        responses_(kResponseChannelCapacity),
        guard_(context_->registry, context_->stats, handle_) {
    ++context_->stats->associations_active;
    ++context_->stats->associations_total;
  }

  net::awaitable<core::Result<void, UdpRelayError>> run() {
    using namespace net::experimental::awaitable_operators;
    // The operator cancels the losing tasks and resumes only once they have all finished, so
    // nothing still uses the socket or buffers afterwards. Index 0 is receive_datagrams, which
    // leaves its loop only with an error; any other winner is a normal ending.
    auto ended = co_await (receive_datagrams() || send_answers() || watch_idleness() || sweep_flows() ||
                           handle_->cancel().wait_quietly());
    // Must come before finish(): an opening that completed later could put a flow into a table
    // that has already been drained.
    co_await flows_.openings.stop();
    finish();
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
      // Also reached when another task wins and this receive is cancelled; run() then ignores the
      // error because the winning index is not 0.
      if (ec) co_return core::unexpected(UdpRelayError::io(core::IoError::from_error_code(ec)));
      auto admitted = handle_->state()->check_client(source, context_->client_pin);
      if (!admitted) {
        OXBROW_TRACE(kTarget, fmt::format("rejecting packet from unpinned client: {}", admitted.error().to_string()),
                     {"association_id", id_text()},
                     {"client_addr", core::TargetAddr{core::TargetHost(source.address()), source.port()}.to_string()});
        ++context_->stats->dropped_packets;
        continue;
      }
      // Touched only after the client check, so packets from a rejected sender cannot keep an idle
      // association alive.
      handle_->state()->touch(context_->clock->now());
      // Awaited before the next receive because the datagram is a view into receive_buffer_, which
      // that receive overwrites. A slow send therefore holds back further receiving.
      co_await handle_client_datagram(source, std::span<const uint8_t>(receive_buffer_.data(), n), flows_, *context_,
                                      responses_);
    }
  }

  net::awaitable<void> send_answers() {
    for (;;) {
      auto answer = co_await responses_.receive();
      // A channel with nothing more to give ends this task and, through the race in run(), the
      // whole association.
      if (!answer) co_return;
      co_await send_answer(*answer);
    }
  }

  net::awaitable<void> send_answer(const UdpResponse& answer) {
    const auto client = state().pinned_client();
    // Without a pinned client there is no address to send to, so the answer is let go and no
    // counter changes.
    if (!client) co_return;
    // encode_buffer_ is reused from answer to answer; send_answers awaits each one to its end, so
    // a buffer being sent is not overwritten.
    auto encoded = protocol::socks::encode_udp_packet(answer.source, answer.payload, encode_buffer_);
    if (!encoded) {
      OXBROW_DEBUG(kTarget, "failed to encode UDP response", {"error", encoded.error().to_string()});
      // Each failure raises its own counter and the general one, so dropped_packets already
      // includes encode and send errors and the two must not be added up.
      ++context_->stats->dropped_encode_errors;
      ++context_->stats->dropped_packets;
      co_return;
    }
    auto sent = co_await core::send_datagram(socket_, encode_buffer_, *client);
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

  net::awaitable<void> watch_idleness() {
    // The check runs once per timeout, so the ending can lag: with 60 s and last activity at 10 s,
    // a tick at 60 s sees 50 s and goes on, and one at 120 s sees 110 s and stops. Returning false
    // ends the task and thereby the association. Activity stamped later than `now` counts as zero
    // idle time.
    co_await tick_every(*context_->clock, context_->idle_timeout, [this](core::Clock::time_point now) {
      const auto last = state().last_activity();
      const auto idle = last > now ? core::Clock::duration::zero() : now - last;
      if (idle < context_->idle_timeout) return true;
      OXBROW_DEBUG(kTarget, "UDP association idle timeout", {"association_id", id_text()});
      ++context_->stats->association_timeouts;
      return false;
    });
  }

  net::awaitable<void> sweep_flows() {
    co_await tick_every(*context_->clock, context_->target_idle_timeout, [this](core::Clock::time_point now) {
      reap_idle_flows(*flows_.table, now, context_->target_idle_timeout, context_->stats->target_flows_active);
      // Always goes on, so sweeping never decides the race in run().
      return true;
    });
  }

  // Undoes what the constructor counted, empties the table and closes the handle; the guard is
  // disarmed because this path has done the cleanup itself. The flows' hooks hold the channel too,
  // so it is closed explicitly.
  void finish() {
    core::saturating_decrement(context_->stats->associations_active);
    drain_flow_table(*flows_.table, context_->stats->target_flows_active);
    handle_->close();
    guard_.disarm();
    context_->registry->remove(handle_->id());
    responses_.close();
  }

  // Members are initialised in this order: the buffer size reads context_, and flows_ needs
  // socket_ and handle_. guard_ stands last, so it is destroyed first, while the others still
  // exist.
  std::shared_ptr<const UdpAssociationContext> context_;
  UdpSocket socket_;
  std::shared_ptr<UdpAssociationHandle> handle_;
  std::vector<uint8_t> receive_buffer_;
  std::vector<uint8_t> encode_buffer_;
  AssociationFlows flows_;
  ResponseChannel responses_;
  UdpAssociationGuard guard_;
};

}  // namespace

net::awaitable<core::Result<void, UdpRelayError>> run_udp_association(
    std::shared_ptr<const UdpAssociationContext> context, UdpSocket socket,
    std::shared_ptr<UdpAssociationHandle> handle) {
  Association association(std::move(context), std::move(socket), std::move(handle));
  // Awaited here instead of returning run() directly, because the association lives in this
  // coroutine's frame and must outlast the run.
  co_return co_await association.run();
}

net::awaitable<void> serve_udp_association(std::shared_ptr<const UdpAssociationContext> context, UdpSocket socket,
                                           std::shared_ptr<UdpAssociationHandle> handle) {
  // Copied out first, since context and handle are moved away by the call below and the failure
  // path still needs both values.
  const auto stats = context->stats;
  const auto id = handle->id();
  auto outcome = co_await run_udp_association(std::move(context), std::move(socket), std::move(handle));
  if (outcome) co_return;
  ++stats->association_failures;
  OXBROW_WARN("oxbrow_runtime::supervisor::udp_runtime", "UDP relay ended with error",
              {"error", outcome.error().to_string()}, {"association_id", to_string(id)});
}

}  // namespace oxbrow::protocol::socks::udp
