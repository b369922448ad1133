/*
 * Exercises UDP associations end to end over loopback sockets, then three of their parts on their
 * own. In the association tests, RelayFixture starts the relay, sends client datagrams with a
 * SOCKS5 header to an echo target, strips the header from the answers and exposes the counters.
 * Time moves when a test calls advance(), so timeouts need no real waiting. start() copies the
 * context, so a test must change its settings before that call. The later tests call
 * handle_client_datagram, DirectFlow::open and same_udp_target directly.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "protocol/socks/udp/relay_fixture.hpp"

namespace oxbrow::protocol::socks::udp {
namespace {

using namespace testing;

TEST(UdpAssociation, RoundTripsAndCountsPayloadBytesOnly) {
  RelayFixture f;
  f.start();
  auto client = f.client();
  f.send(client, "ping");
  EXPECT_EQ(f.receive(client), "ping");
  f.send(client, "again");
  EXPECT_EQ(f.receive(client), "again");
  EXPECT_EQ(f.stats->associations_active.load(), 1u);
  EXPECT_EQ(f.stats->associations_total.load(), 1u);
  EXPECT_EQ(f.stats->packets_up.load(), 2u);
  // "ping" and "again" are 4 + 5 = 9 bytes; the 10-byte headers are left out. Both datagrams share
  // one flow, yet the router is asked for each of them.
  EXPECT_EQ(f.stats->bytes_up.load(), 9u);
  EXPECT_EQ(f.stats->packets_down.load(), 2u);
  EXPECT_EQ(f.stats->bytes_down.load(), 9u);
  EXPECT_EQ(f.stats->target_flows_total.load(), 1u);
  EXPECT_EQ(f.router->calls, 2);
  EXPECT_EQ(f.router->protocols, (std::vector<core::InboundProtocol>(2, core::InboundProtocol::Socks5)));
}

TEST(UdpAssociation, TakesDatagramsOnlyFromThePinnedSourceOfTheControlHost) {
  RelayFixture f;
  // The capture has to exist before the datagrams are sent, or the two rejections would not be
  // recorded.
  core::log::ScopedCapture capture;
  f.start();
  // This sender comes first but from a host other than that of the control connection. It is
  // dropped and must not take the pin, or "mine" below would be refused.
  auto other_host = f.client("127.0.0.2");
  f.send(other_host, "stranger");
  EXPECT_EQ(f.receive(other_host), std::nullopt);
  auto client = f.client();
  f.send(client, "mine");
  EXPECT_EQ(f.receive(client), "mine");
  // Same host, different port: the first accepted datagram has pinned the full endpoint, so this
  // one is dropped as well.
  auto other_port = f.client();
  f.send(other_port, "other port");
  EXPECT_EQ(f.receive(other_port), std::nullopt);
  EXPECT_EQ(f.stats->dropped_packets.load(), 2u);
  EXPECT_EQ(f.stats->packets_up.load(), 1u);
  EXPECT_EQ(f.echo_senders.size(), 1u);
  EXPECT_EQ(capture.with_message("rejecting packet from unpinned client: client address mismatch").size(), 2u);
}

TEST(UdpAssociation, TakesDatagramsOnlyFromTheSourceTheClientDeclared) {
  RelayFixture f;
  auto declared = f.client();
  f.start("127.0.0.1", UdpEndpoint(net::ip::address_v4::any(), declared.local_endpoint().port()));
  auto other_port = f.client();
  // Arriving first doesn't help a sender on another port, since the declaration has already fixed
  // the source.
  f.send(other_port, "taken first");
  EXPECT_EQ(f.receive(other_port), std::nullopt);
  f.send(declared, "mine");
  EXPECT_EQ(f.receive(declared), "mine");
  EXPECT_EQ(f.stats->dropped_packets.load(), 1u);
  EXPECT_EQ(f.echo_senders.size(), 1u);
}

TEST(UdpAssociation, WithoutPinningAnswersFollowTheLatestSource) {
  RelayFixture f;
  f.context.client_pin = false;
  f.start();
  auto first = f.client();
  auto second = f.client();
  f.send(first, "one");
  EXPECT_EQ(f.receive(first), "one");
  f.send(second, "two");
  EXPECT_EQ(f.receive(second), "two");
  // The answer to "two" went to the second socket alone; the first has already read its own and
  // finds nothing more.
  EXPECT_EQ(f.receive(first), std::nullopt);
  EXPECT_EQ(f.stats->dropped_packets.load(), 0u);
}

TEST(UdpAssociation, DatagramOverTheSizeLimitIsDroppedNotCut) {
  RelayFixture f;
  f.context.max_datagram_size = 300;
  f.start();
  auto client = f.client();
  // 10 header bytes: exactly at the limit passes, one byte more is a decode error.
  f.send(client, std::string(290, 'a'));
  EXPECT_EQ(f.receive(client), std::string(290, 'a'));
  // This makes 301 bytes with the header. It counts as a decode error, and no shortened payload
  // reaches the echo.
  f.send(client, std::string(291, 'b'));
  EXPECT_EQ(f.receive(client), std::nullopt);
  EXPECT_EQ(f.stats->decode_errors.load(), 1u);
  EXPECT_EQ(f.echo_senders.size(), 1u);
}

TEST(UdpAssociation, IdleTimeoutCountsFromTheLastClientDatagram) {
  struct Case {
    core::Clock::duration last_datagram_at;
    core::Clock::duration ends_at;
  };
  // A datagram at 10s ends the association at 120s, not at 70s. At 60s the client has been silent
  // for just 50s, and the loop still expects the association alive at 110s. The timeout is thus a
  // minimum silence, not an exact deadline.
  for (const Case c : {Case{0s, 60s}, Case{10s, 120s}}) {
    RelayFixture f;
    f.context.idle_timeout = 60s;
    // The long target timeout keeps the flow from being reaped by itself, so the zero flow count
    // at the end comes from the association ending.
    f.context.target_idle_timeout = 1000s;
    f.start();
    auto client = f.client();
    f.advance(c.last_datagram_at);
    f.send(client, "x");
    EXPECT_EQ(f.receive(client), "x");
    core::Clock::duration now = c.last_datagram_at;
    // Steps to the last 10s mark before the expected end, checking each time that the association
    // is alive; the final advance then covers the rest.
    while (now + 10s < c.ends_at) {
      f.advance(10s);
      now += 10s;
      // Answers alone do not keep the association alive: the target keeps sending.
      f.echo.send_to(net::buffer(std::string("unasked")), f.echo_senders.front());
      f.settle();
      ASSERT_FALSE(*f.ended) << "ended early at " << std::chrono::duration_cast<std::chrono::seconds>(now).count();
    }
    f.advance(c.ends_at - now);
    // The outer optional says that the association has ended, the inner result that it ended
    // without an error.
    ASSERT_TRUE(*f.ended);
    EXPECT_TRUE(**f.ended);
    EXPECT_EQ(f.stats->association_timeouts.load(), 1u);
    EXPECT_EQ(f.stats->associations_active.load(), 0u);
    EXPECT_EQ(f.stats->target_flows_active.load(), 0u);
    EXPECT_EQ(f.registry->len(), 0u);
  }
}

TEST(UdpAssociation, ClosingEndsAtOnceAndStopsEveryFlow) {
  RelayFixture f;
  f.start();
  auto client = f.client();
  f.send(client, "x");
  // This target has no echo behind it. A flow counts as active even if no answer ever comes.
  UdpSocket second_target(f.io, loopback());
  f.send(client, "y", second_target.local_endpoint());
  EXPECT_EQ(f.stats->target_flows_active.load(), 2u);
  // The clock is not advanced here, so the end must come from the close itself, and it isn't
  // counted as a failure.
  f.handle->close();
  f.settle();
  ASSERT_TRUE(*f.ended);
  EXPECT_TRUE(**f.ended);
  EXPECT_EQ(f.stats->associations_active.load(), 0u);
  EXPECT_EQ(f.stats->target_flows_active.load(), 0u);
  EXPECT_EQ(f.stats->association_failures.load(), 0u);
  EXPECT_EQ(f.registry->len(), 0u);
}

TEST(UdpAssociation, FlowsIdleForTheTargetTimeoutAreReaped) {
  RelayFixture f;
  f.context.idle_timeout = 1000s;
  f.context.target_idle_timeout = 30s;
  f.start();
  auto client = f.client();
  f.send(client, "x");
  EXPECT_EQ(f.receive(client), "x");
  // The flow reaches its 30s limit while the association, with 1000s, lives on. The next datagram
  // opens a second flow, which is why the total becomes 2.
  f.advance(30s);
  EXPECT_EQ(f.stats->target_flows_active.load(), 0u);
  f.send(client, "y");
  EXPECT_EQ(f.receive(client), "y");
  EXPECT_EQ(f.stats->target_flows_total.load(), 2u);
}

TEST(UdpAssociation, FullTableDropsNewTargetsAndServesKnownOnes) {
  RelayFixture f;
  f.context.max_targets_per_association = 1;
  f.start();
  auto client = f.client();
  f.send(client, "x");
  EXPECT_EQ(f.receive(client), "x");
  UdpSocket second_target(f.io, loopback());
  // The table holds one flow, so a second target is dropped and the existing flow isn't evicted
  // for it. "z" then goes through on the known flow.
  f.send(client, "y", second_target.local_endpoint());
  f.send(client, "z");
  EXPECT_EQ(f.receive(client), "z");
  EXPECT_EQ(f.stats->dropped_packets.load(), 1u);
  EXPECT_EQ(f.stats->target_flows_total.load(), 1u);
}

TEST(UdpAssociation, AFlowStillOpeningHoldsNoOtherTargetBackAndEndsWithTheAssociation) {
  for (const bool close_first : {false, true}) {
    RelayFixture f;
    SlowUpstream upstream(f);
    f.start();
    auto client = f.client();
    f.send(client, "waits", upstream.target.local_endpoint());
    // "direct" must come back while the first flow is still waiting for its upstream, so opening a
    // flow can't block the handling of later datagrams.
    f.send(client, "direct");
    EXPECT_EQ(f.receive(client), "direct");
    if (close_first) {
      f.handle->close();
      // The association has to end here, with the opening still pending, and not wait for it to
      // complete.
      f.settle();
      ASSERT_TRUE(*f.ended) << "the association waits for a flow that is still opening";
    }
    // Once this wait is over, the opening is either used or discarded: a live association delivers
    // the held "waits", while a closed one has the upstream connection shut and nothing relayed.
    upstream.server.go.cancel();
    f.settle();
    if (close_first) {
      EXPECT_TRUE(upstream.server.closed);
      EXPECT_EQ(upstream.relayed(f), std::nullopt);
      // The abandoned opening isn't counted as a flow; the 1 is the direct flow.
      EXPECT_EQ(f.stats->target_flows_total.load(), 1u);
      EXPECT_EQ(f.stats->target_flows_active.load(), 0u);
    } else {
      EXPECT_EQ(upstream.relayed(f), "waits");
      EXPECT_EQ(f.stats->packets_up.load(), 2u);
      EXPECT_EQ(f.stats->target_flows_active.load(), 2u);
    }
  }
}

TEST(HandleClientDatagram, FlowWhosePumpEndedIsOpenedAgain) {
  RelayFixture f;
  // No association loop runs in this test. It supplies the flow table and the response channel
  // itself and calls the handler once per datagram.
  AssociationFlows flows(f.io.get_executor(), UdpAssociationId{1});
  ResponseChannel responses(kResponseChannelCapacity);
  const UdpEndpoint client = loopback("127.0.0.1", 5000);
  const auto datagram = [&](std::string_view payload) {
    std::vector<uint8_t> bytes;
    const auto target = f.echo.local_endpoint();
    std::vector<uint8_t> body(payload.begin(), payload.end());
    EXPECT_TRUE(protocol::socks::encode_udp_packet(
        SocksAddr::from_target({core::TargetHost(target.address()), target.port()}), body, bytes));
    return bytes;
  };
  const auto handle = [&](std::string_view payload) {
    // The byte buffer has to live until the handler finishes. settle() runs the coroutine while
    // the buffer is in scope, and the flag proves that it completed.
    auto bytes = datagram(payload);
    auto done = std::make_shared<bool>(false);
    net::co_spawn(f.io, handle_client_datagram(client, bytes, flows, f.context, responses),
                  [done](std::exception_ptr e) {
                    EXPECT_FALSE(e);
                    *done = true;
                  });
    f.settle();
    EXPECT_TRUE(*done);
  };
  handle("one");
  ASSERT_EQ(flows.table->size(), 1u);
  // Marks the pump as ended by hand, as if the flow had stopped on its own while its table entry
  // remained.
  flows.table->begin()->second.pump->ended = true;
  handle("two");
  // The stale entry is replaced, not joined by a second one: the total rises to 2, while the
  // active count stays at 1 because the old flow was taken off.
  ASSERT_EQ(flows.table->size(), 1u);
  EXPECT_FALSE(flows.table->begin()->second.pump->ended);
  EXPECT_EQ(f.stats->target_flows_total.load(), 2u);
  EXPECT_EQ(f.stats->target_flows_active.load(), 1u);
  // "one" and "two" each come back as 3 bytes. A missing response turns into an empty one, so the
  // size check fails instead of reading an empty optional.
  EXPECT_EQ(responses.try_receive().value_or(UdpResponse{}).payload.size(), 3u);
  EXPECT_EQ(responses.try_receive().value_or(UdpResponse{}).payload.size(), 3u);
  // Openings and pumps are shut down and then given a chance to finish, while the flows and the
  // channel they use still exist.
  net::co_spawn(f.io, flows.openings.stop(), net::detached);
  drain_flow_table(*flows.table, f.stats->target_flows_active);
  f.settle();
}

TEST(DirectFlow, ChecksResolvedNamesAndPrefersTheSocketsFamily) {
  RelayFixture f;
  struct Case {
    std::vector<std::string> resolved;
    bool allow_private;
    const char* expected;
  };
  const uint16_t port = f.echo.local_endpoint().port();
  const Case cases[] = {
      {{"::1", "127.0.0.1"}, true, "ok"},
      {{"127.0.0.1"}, false, "loopback target not allowed"},
      {{"::ffff:10.0.0.1"}, false, "private network egress not allowed"},
      {{}, true, "unresolved target"},
  };
  for (const auto& c : cases) {
    ScriptedResolver resolver(c.resolved);
    auto result = std::make_shared<std::string>();
    // The coroutine captures locals by reference, so settle() must complete it within this
    // iteration. If it doesn't finish, the result stays empty and the comparison fails.
    net::co_spawn(
        f.io,
        [&]() -> net::awaitable<void> {
          const SocksAddr target(SocksAddr::Domain{"echo.test", port});
          const DirectFlowOptions options{loopback(), c.allow_private, &resolver};
          auto flow = co_await DirectFlow::open(target, options);
          if (!flow) {
            *result = flow.error().to_string();
            co_return;
          }
          *result = (*flow)->socket()->remote_endpoint().address().to_string() == "127.0.0.1" ? "ok" : "wrong family";
        },
        net::detached);
    f.settle();
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(SameUdpTarget, ComparesAddressesAcrossForms) {
  const auto v4 = SocksAddr(SocksAddr::Ipv4{{1, 2, 3, 4}, 53});
  const auto mapped = SocksAddr(SocksAddr::Ipv6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, 53});
  const auto compatible = SocksAddr(SocksAddr::Ipv6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, 53});
  const auto name = [](const char* n, uint16_t port = 53) { return SocksAddr(SocksAddr::Domain{n, port}); };
  struct Case {
    SocksAddr a, b;
    bool equal;
  };
  // An IPv4 address equals its ::ffff: mapped form and a name that spells either one, but not the
  // older form with twelve zero bytes. A trailing dot makes the text a plain name, and names are
  // compared with letter case.
  const Case cases[] = {
      {v4, mapped, true},
      {v4, name("1.2.3.4"), true},
      {v4, SocksAddr(SocksAddr::Ipv4{{1, 2, 3, 4}, 54}), false},
      {v4, compatible, false},
      {v4, name("1.2.3.4."), false},
      {name("Example.com"), name("example.com"), false},
      {name("example.com"), name("example.com"), true},
      {mapped, name("::ffff:1.2.3.4"), true},
  };
  for (const auto& c : cases) {
    // Each pair is tried both ways round, because the comparison must be symmetric whichever form
    // comes first.
    EXPECT_EQ(same_udp_target(c.a, c.b), c.equal);
    EXPECT_EQ(same_udp_target(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace oxbrow::protocol::socks::udp
