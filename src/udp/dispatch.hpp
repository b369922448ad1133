#pragma once
// What both UDP front ends do with a datagram once they know its target: ask the router where
// it goes, and open the flow that takes it there.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/channel.hpp"
#include "core/log.hpp"

#include "core/clock.hpp"
#include "core/hop.hpp"
#include "core/protocol.hpp"
#include "core/resolver.hpp"
#include "routing/table.hpp"
#include "udp/flow.hpp"
#include "udp/policy.hpp"

namespace oxbrow::udp {

// The front end a datagram came in by, which names the log target of its events.
enum class Front : uint8_t { Association, Standalone };

#define OXBROW_UDP_LOG(level_macro, front, ...)                               \
  do {                                                                        \
    if ((front) == ::oxbrow::udp::Front::Standalone) {                        \
      level_macro("oxbrow_udp::standalone_shadowsocks", __VA_ARGS__);         \
    } else {                                                                  \
      level_macro("oxbrow_udp::relay", __VA_ARGS__);                          \
    }                                                                         \
  } while (0)

// Who asks for a route.
struct RouteSource {
  std::string_view listener;
  std::optional<std::string_view> identity;
  Front front = Front::Association;
};

// A datagram's route: the key of its flow and, for an upstream, the chain and its lease.
struct Routed {
  FlowKey key;
  std::optional<routing::UpstreamLease> lease;
  UdpUpstreamKind upstream;
  std::vector<core::Hop> hops;
};

// None when the route refuses the datagram or its upstream cannot carry UDP.
std::optional<Routed> route_datagram(routing::RouteResolver& router, const UdpEndpoint& client,
                                     const SocksAddr& target, const RouteSource& source);

// How the flows of one front end are opened.
struct FlowOptions {
  UdpEndpoint bind;
  core::Clock::duration socks5_timeout = std::chrono::seconds(10);
  bool allow_private_egress = true;
  const core::Clock* clock = &core::steady_clock();
  const core::Resolver* resolver = &core::system_resolver();
  Front front = Front::Association;
};

struct Opened {
  std::shared_ptr<TargetFlow> flow;
  routing::ActiveUpstream upstream;
};

// A failure without an error value was counted or logged where it arose and is only dropped.
boost::asio::awaitable<core::Result<Opened, std::optional<UdpRelayError>>> open_flow(Routed& routed,
                                                                                    const FlowOptions& options);

struct FlowGauges {
  core::UdpRelayStats::Word* active;
  core::UdpRelayStats::Word* total;
};

// Takes out an entry whose pump has ended or whose upstream association has gone: its answers
// would no longer be read. True when one was taken out.
bool drop_if_deaf(FlowTable& table, FlowTable::iterator entry, const FlowGauges& gauges);

// The live entry of `routed.key`, the flow opened when it is absent and `admit()` allows a new
// one; the new flow's pump offers its answers to `make_deliver()`. A failure without an error
// value is only to be dropped.
template <class Admit, class MakeDeliver>
boost::asio::awaitable<core::Result<FlowEntry*, std::optional<UdpRelayError>>> find_or_open(
    FlowTable& table, Routed& routed, const FlowOptions& options, FlowGauges gauges, Admit admit,
    MakeDeliver make_deliver) {
  using Found = core::Result<FlowEntry*, std::optional<UdpRelayError>>;
  auto found = table.find(routed.key);
  if (found != table.end() && !drop_if_deaf(table, found, gauges)) {
    found->second.last_activity = options.clock->now();
    co_return &found->second;
  }
  if (!admit()) co_return Found(core::unexpected(std::nullopt));
  auto opened = co_await open_flow(routed, options);
  if (!opened) co_return Found(core::unexpected(std::move(opened.error())));
  auto& entry = table.emplace(routed.key, FlowEntry(opened->flow, options.clock->now(), std::move(opened->upstream)))
                    .first->second;
  ++*gauges.active;
  ++*gauges.total;
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        pump_responses(opened->flow, entry.pump, *options.clock, make_deliver()),
                        boost::asio::detached);
  co_return &entry;
}

// Every answer of a flow offered to `channel` without waiting, `make` turning it into the
// channel's item; a full channel drops and counts it.
template <class Item, class Make>
std::function<void(const Answer&)> offer_to(core::async::Channel<Item> channel,
                                            std::shared_ptr<core::UdpRelayStats> stats, Front front, Make make) {
  return [channel, stats, front, make](const Answer& answer) mutable {
    auto sent = channel.try_send(make(answer));
    if (sent) return;
    if (sent.error().kind == core::async::TrySendError<Item>::Kind::full) {
      ++stats->dropped_response_channel_full;
      ++stats->dropped_packets;
      OXBROW_UDP_LOG(OXBROW_DEBUG, front, "UDP response channel full; response datagram dropped");
    } else {
      OXBROW_UDP_LOG(OXBROW_DEBUG, front, "udp relay: response channel closed, dropping datagram");
    }
  };
}

}  // namespace oxbrow::udp
