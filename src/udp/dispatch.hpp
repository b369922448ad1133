#pragma once
// What both UDP front ends do with a datagram once they know its target: ask the router where
// it goes, and open the flow that takes it there.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/async/channel.hpp"
#include "core/async/task_tracker.hpp"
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

struct Routed;
struct FlowOptions;

// A protocol whose single hop carries UDP: whether a hop of it can, and how a flow through that
// hop opens. Read when a datagram is routed and when a flow opens, never per datagram sent.
struct UdpUpstreamRow {
  core::ProtocolKind protocol;
  // What a hop of this protocol lacks to carry UDP, in the words the relay reports; none when
  // it can.
  std::optional<std::string_view> (*lacks)(const core::Hop& hop);
  // A failure without an error value was counted or logged where it arose.
  boost::asio::awaitable<core::Result<std::shared_ptr<TargetFlow>, std::optional<UdpRelayError>>> (*open)(
      const Routed& routed, const FlowOptions& options);
};

// The rows of every protocol whose hop carries UDP, assembled by the runtime.
using UdpUpstreamTable = std::span<const UdpUpstreamRow>;

// What an upstream's hop chain can do with UDP.
struct UdpUpstreamKind {
  enum class Kind { Upstream, Composed, Unsupported, UnsupportedComposition };
  Kind kind = Kind::Unsupported;
  // Upstream only: the row of its one hop's protocol.
  const UdpUpstreamRow* row = nullptr;
  // Unsupported only: what cannot carry UDP.
  std::string label;
};

// One hop through the row of its protocol, two or more as a composed stack, none as "direct".
UdpUpstreamKind classify_udp_upstream(std::span<const core::Hop> hops, UdpUpstreamTable rows);

// Who asks for a route, by which inbound protocol, and the upstreams its flows can go through.
struct RouteSource {
  std::string_view listener;
  std::optional<std::string_view> identity;
  Front front = Front::Association;
  core::InboundProtocol protocol = core::InboundProtocol::Socks5;
  UdpUpstreamTable upstreams;
};

// A datagram's route: the key of its flow and, for an upstream, the chain and its lease.
struct Routed {
  FlowKey key;
  std::optional<routing::UpstreamLease> lease;
  UdpUpstreamKind upstream;
  std::vector<core::Hop> hops;
};

// Why a datagram has no route. The standalone server tells them apart: it knows the client of
// a datagram that was routed, even to an upstream that cannot take it.
enum class RouteRefusal : uint8_t { Rejected, UpstreamWithoutUdp };

core::Result<Routed, RouteRefusal> route_datagram(routing::RouteResolver& router, const UdpEndpoint& client,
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
  udp::UdpRelayStats::Word* active;
  udp::UdpRelayStats::Word* total;
};

// Takes out an entry whose pump has ended or whose upstream association has gone: its answers
// would no longer be read. True when one was taken out.
bool drop_if_deaf(FlowTable& table, FlowTable::iterator entry, const FlowGauges& gauges);

// What a front end is told about a flow it asked for. The hooks run after the datagram that
// asked for the flow was handled, so each holds only what it owns a share of.
struct FlowHooks {
  // The flow's answers, offered without waiting.
  std::function<void(const Answer&)> deliver;
  // For each payload that waited for the flow, once it went out through it or failed to.
  std::function<void(const core::Result<void, std::string>& sent, std::size_t payload_bytes)> sent;
  // The flow did not open; `datagrams` had waited for it. An error of none was counted or
  // logged where it arose.
  std::function<void(const std::optional<UdpRelayError>& error, std::size_t datagrams)> not_opened;
};

// The most payload bytes that wait for one flow to open; the first datagram always fits.
inline constexpr std::size_t kOpeningBacklogBytes = 64 * 1024;

// The flows one front end is opening, each in a task of its own so that no datagram waits for
// another datagram's flow. A task holds its table and entry only weakly, and once the entry has
// gone it closes what it opened. The owner awaits `stop()` before it goes: the tasks use its
// clock, resolver and counters.
class FlowOpenings {
 public:
  explicit FlowOpenings(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  FlowOpenings(const FlowOpenings&) = delete;
  FlowOpenings& operator=(const FlowOpenings&) = delete;
  ~FlowOpenings() { stop_.cancel(); }

  // Puts an entry for `routed.key` that is still opening in `table`, with `first` waiting in
  // it, and opens the flow; the open flow then sends what waited and takes the entry's place.
  void start(const std::shared_ptr<FlowTable>& table, Routed routed, const FlowOptions& options, FlowGauges gauges,
             std::span<const uint8_t> first, FlowHooks hooks);
  // Ends every opening, and returns once none runs.
  boost::asio::awaitable<void> stop();

 private:
  boost::asio::any_io_executor executor_;
  core::async::CancellationToken stop_;
  core::async::TaskTracker tasks_;
};

// Keeps `payload` for a flow that is still opening; false when the backlog is full.
bool wait_for_opening(PendingFlow& pending, std::span<const uint8_t> payload);

// Where one datagram goes: through `flow` now, or into the backlog of its flow's opening, whose
// hooks then report it; neither when it is dropped.
struct FlowFound {
  std::shared_ptr<TargetFlow> flow;
  bool waiting = false;
};

// The live flow of `routed.key`, or the datagram's place behind its opening, started here when
// the flow is absent and `admit()` allows a new one. Never waits, so nothing it looks at can go
// away under it.
template <class Admit, class MakeHooks>
FlowFound find_or_open(const std::shared_ptr<FlowTable>& table, Routed& routed, std::span<const uint8_t> payload,
                       const FlowOptions& options, FlowGauges gauges, FlowOpenings& openings, Admit admit,
                       MakeHooks make_hooks) {
  auto found = table->find(routed.key);
  if (found != table->end()) {
    FlowEntry& entry = found->second;
    if (!entry.is_open()) return FlowFound{nullptr, wait_for_opening(*entry.opening, payload)};
    if (!drop_if_deaf(*table, found, gauges)) {
      entry.last_activity = options.clock->now();
      return FlowFound{entry.flow, false};
    }
  }
  if (!admit()) return FlowFound{};
  FlowHooks hooks = make_hooks();
  openings.start(table, std::move(routed), options, gauges, payload, std::move(hooks));
  return FlowFound{nullptr, true};
}

// Every answer of a flow offered to `channel` without waiting, `make` turning it into the
// channel's item; a full channel drops and counts it.
template <class Item, class Make>
std::function<void(const Answer&)> offer_to(core::async::Channel<Item> channel,
                                            std::shared_ptr<udp::UdpRelayStats> stats, Front front, Make make) {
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
