/*
 * Tests how a datagram finds its upstream protocol and its flow. Classification looks up the hop's
 * protocol in a table of rows, each holding a check and an opening function. The second half gives
 * find_or_open a row whose opening stalls until a token is cancelled, and sends payloads meanwhile
 * to see which ones wait. StalledOpening keeps its state in statics, because the rows hold plain
 * functions that can capture nothing, so each case has to reset it.
 */
#include "udp/dispatch.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "udp/udp_fixture.hpp"

namespace oxbrow::udp {
namespace {

using P = core::ProtocolKind;
using namespace testing;

core::Hop hop_of(std::vector<P> protocols) {
  core::Hop h;
  h.protocols = std::move(protocols);
  h.endpoint = {"127.0.0.1", 1080};
  return h;
}

// The two answers a row's check can give: nothing is lacking, or a text that becomes the label of
// the refusal.
std::optional<std::string_view> lacks_nothing(const core::Hop&) { return std::nullopt; }
std::optional<std::string_view> lacks_always(const core::Hop&) { return "Trojan (no UDP here)"; }

// A hop is classified through the row of its protocol alone: found and content, found and
// lacking (the row's own words), or absent (the protocol's name), whatever the other rows say.
TEST(ClassifyUdpUpstream, GoesThroughTheRowOfTheHopsProtocol) {
  // Classifying does not open anything, so the opening functions can be null here.
  const UdpUpstreamRow rows[] = {{P::Socks5, lacks_nothing, nullptr}, {P::Trojan, lacks_always, nullptr}};
  const std::vector<core::Hop> socks{hop_of({P::Socks5})};
  const auto found = classify_udp_upstream(socks, rows);
  EXPECT_EQ(found.kind, UdpUpstreamKind::Kind::Upstream);
  // The result points into the caller's rows, so the table has to outlive it.
  EXPECT_EQ(found.row, &rows[0]);

  const std::vector<core::Hop> trojan{hop_of({P::Trojan})};
  const auto lacking = classify_udp_upstream(trojan, rows);
  EXPECT_EQ(lacking.kind, UdpUpstreamKind::Kind::Unsupported);
  EXPECT_EQ(lacking.label, "Trojan (no UDP here)");

  // With an empty table the label falls back to the protocol's name, and row is null, so kind must
  // be looked at before row is used.
  const auto without_row = classify_udp_upstream(socks, UdpUpstreamTable{});
  EXPECT_EQ(without_row.kind, UdpUpstreamKind::Kind::Unsupported);
  EXPECT_EQ(without_row.label, "Socks5");
  EXPECT_EQ(without_row.row, nullptr);
}

// Flows through an upstream protocol that open only once `go` is cancelled, and that keep the
// size of every payload they are given.
struct StalledOpening {
  // A cancelled token stays cancelled, so each case needs a new one; with the old one the flow
  // would open without stalling.
  static inline core::async::CancellationToken go;
  static inline std::vector<std::size_t> sent;
  // Must be set before an opening completes, since the constructor of Flow makes its socket on it.
  static inline net::io_context* io = nullptr;

  class Flow final : public TargetFlow {
   public:
    Flow() : socket_(std::make_shared<UdpSocket>(*io, loopback())) {}
    net::awaitable<core::Result<void, std::string>> send_to(const SocksAddr&, std::span<const uint8_t> payload) override {
      // Records the size and reports success without touching the socket, so the order of calls
      // can be compared exactly.
      sent.push_back(payload.size());
      co_return core::Result<void, std::string>{};
    }
    std::optional<Answer> accept(const UdpEndpoint&, std::span<const uint8_t>, std::vector<uint8_t>&) override {
      return std::nullopt;
    }
    void close() override { socket_->close(); }
    const std::shared_ptr<UdpSocket>& socket() const override { return socket_; }

   private:
    std::shared_ptr<UdpSocket> socket_;
  };

  static std::optional<std::string_view> lacks(const core::Hop&) { return std::nullopt; }
  static net::awaitable<core::Result<std::shared_ptr<TargetFlow>, std::optional<UdpRelayError>>> open(const Routed&,
                                                                                                   const FlowOptions&) {
    // The flow does not exist until go is cancelled, so no payload can reach send_to before that.
    co_await go.wait_quietly();
    co_return std::make_shared<Flow>();
  }
};

// While a flow opens, the payloads for it wait in its entry up to kOpeningBacklogBytes in all
// (the first always waits); one that would pass the bound is dropped, and what waited goes out
// in order once the flow is open.
TEST(FindOrOpen, AStalledOpeningKeepsWhatWaitsForItUpToItsBacklogBound) {
  constexpr std::size_t kBound = kOpeningBacklogBytes;
  struct Case {
    const char* name;
    std::vector<std::size_t> payloads;
    std::vector<bool> waits;
  };
  // In the last case kBound - 1000 waits, 1001 would make kBound + 1 and is dropped, 1000 fills
  // the backlog to exactly kBound, and 1 more is dropped. A dropped payload thus takes no room.
  // The cases made of halves rely on kBound being even; otherwise two halves would fall one byte
  // short.
  const Case cases[] = {
      {"small payloads all wait", {100, 200, 300}, {true, true, true}},
      {"up to the bound exactly", {kBound / 2, kBound / 2}, {true, true}},
      {"one byte past the bound is dropped", {kBound / 2, kBound / 2, 1}, {true, true, false}},
      {"a smaller one after a dropped one still fits", {kBound - 1000, 1001, 1000, 1}, {true, false, true, false}},
  };
  const UdpUpstreamRow rows[] = {{core::ProtocolKind::Socks5, StalledOpening::lacks, StalledOpening::open}};
  for (const auto& c : cases) {
    UdpFixture f;
    StalledOpening::go = core::async::CancellationToken();
    StalledOpening::sent.clear();
    StalledOpening::io = &f.io;
    const UdpEndpoint target = f.add_echo();
    f.router->via_socks5(target.port(), 1080);
    const RouteSource source{"main", std::nullopt, Front::Association, core::InboundProtocol::Socks5, rows};
    FlowOptions options;
    options.clock = &f.clock;
    const FlowGauges gauges{&f.stats->target_flows_active, &f.stats->target_flows_total};
    auto table = std::make_shared<FlowTable>();
    FlowOpenings openings(f.io.get_executor());
    std::vector<bool> waited;
    std::vector<std::size_t> reported;
    // Source and target are the same for each payload, so they all meet in one table entry and
    // share one opening.
    for (const std::size_t size : c.payloads) {
      auto routed = route_datagram(*f.router, loopback("127.0.0.1", 5000),
                                   SocksAddr::from_target({core::TargetHost(target.address()), target.port()}), source);
      ASSERT_TRUE(routed) << c.name;
      const std::vector<uint8_t> payload(size, 0x5a);
      const auto found = find_or_open(table, *routed, payload, options, gauges, openings, [] { return true; }, [&] {
        return FlowHooks{[](const Answer&) {},
                         [&](const core::Result<void, std::string>&, std::size_t bytes) { reported.push_back(bytes); },
                         [](const std::optional<UdpRelayError>&, std::size_t) {}};
      });
      // No flow can be handed out while the opening stalls; waiting tells whether the payload was
      // kept or dropped.
      EXPECT_EQ(found.flow, nullptr) << c.name;
      waited.push_back(found.waiting);
      // Lets the opening start and reach its wait on go. poll returns when nothing is ready, where
      // run would block on the stalled coroutine.
      f.io.poll();
    }
    EXPECT_EQ(waited, c.waits) << c.name;
    StalledOpening::go.cancel();
    f.io.poll();
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      if (c.waits[i]) kept.push_back(c.payloads[i]);
    }
    EXPECT_EQ(StalledOpening::sent, kept) << c.name;
    // Payloads that waited are reported through the hook once sent, in the same order; the dropped
    // ones do not appear there.
    EXPECT_EQ(reported, kept) << c.name;
    EXPECT_EQ(f.stats->target_flows_active.load(), 1u) << c.name;
    // stop() is a coroutine that uses openings, so settle has to run it while openings and the
    // fixture are still in scope.
    net::co_spawn(f.io, openings.stop(), net::detached);
    drain_flow_table(*table, f.stats->target_flows_active);
    f.settle();
  }
}

}  // namespace
}  // namespace oxbrow::udp
