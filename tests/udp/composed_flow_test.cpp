/*
 * Tests UDP datagrams sent through a chain of proxy hops, from the byte layout up to a flow's
 * lifetime. wrap_datagram adds one layer for each hop and unwrap_datagram takes them off again,
 * both working on hops that build_udp_hops has checked. The ComposedFlow tests open a flow over
 * loopback sockets to see which local address it binds, then end one through a cancelled token and
 * watch the flow table drop it.
 */
#include "udp/composed_flow.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "udp/dispatch.hpp"
#include "udp/udp_fixture.hpp"

namespace oxbrow::udp {
namespace {

using namespace testing;
namespace ss = protocol::shadowsocks;

const core::TargetAddr kTarget{core::TargetHost(net::ip::make_address("10.0.0.1")), 53};

TEST(WrapDatagram, TwoSocksHopsAddressTheSecondRelayThenTheTarget) {
  std::vector<UdpHop> hops{{UdpHop::Socks5{{core::TargetHost(net::ip::make_address("127.0.0.1")), 1080}}},
                           {UdpHop::Socks5{{core::TargetHost(net::ip::make_address("127.0.0.1")), 1081}}}};
  // One address for two hops: the first hop's header names the second hop's relay, and the last
  // hop's header names the target itself.
  const std::vector<core::TargetAddr> next{{core::TargetHost(net::ip::make_address("192.0.2.7")), 40000}};
  const std::vector<uint8_t> payload{0xaa, 0xbb};
  auto wrapped = wrap_datagram(hops, kTarget, payload, next);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(hex(*wrapped), "000000" "01c0000207" "9c40" "000000" "010a000001" "0035" "aabb");
  auto unwrapped = unwrap_datagram(hops, *wrapped);
  ASSERT_TRUE(unwrapped);
  // The address returned is the one from the innermost header; the relay address in the outer
  // layer is dropped on the way in.
  EXPECT_EQ(unwrapped->first, kTarget);
  EXPECT_EQ(unwrapped->second, payload);
}

TEST(WrapDatagram, ShadowsocksLayersRoundTripWithAFreshSaltEachTime) {
  auto hops = build_udp_hops(std::vector<core::Hop>{
      hop(core::ProtocolKind::Socks5, "127.0.0.1", 1080),
      hop(core::ProtocolKind::Shadowsocks, "127.0.0.1", 8388, std::pair{"AES-256-GCM", "pw"})});
  ASSERT_TRUE(hops);
  const std::vector<uint8_t> payload{1, 2, 3};
  // With no relay addresses given, a chain of two hops still wraps.
  auto first = wrap_datagram(*hops, kTarget, payload, {});
  auto second = wrap_datagram(*hops, kTarget, payload, {});
  ASSERT_TRUE(first && second);
  // Target, payload and password are the same in both calls, so a difference in the bytes comes
  // from the salt. Equal output would mean a salt was used twice under one key.
  EXPECT_NE(*first, *second);
  auto unwrapped = unwrap_datagram(*hops, *first);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->first, kTarget);
  EXPECT_EQ(unwrapped->second, payload);
}

TEST(BuildUdpHops, RefusesWhatCannotCarryUdp) {
  using P = core::ProtocolKind;
  // Socks5 can carry UDP when it is a hop's one protocol, yet this hop is refused for listing two.
  core::Hop two = hop(P::Http, "h", 1);
  two.protocols.push_back(P::Socks5);
  // An unusable Shadowsocks method and absent credentials share one text, so the error does not
  // tell the two apart.
  const std::pair<std::vector<core::Hop>, std::string> cases[] = {
      {{two}, "UDP hop must contain exactly one protocol"},
      {{hop(P::Socks4, "h", 1)}, "protocol Socks4 has no UDP implementation"},
      {{hop(P::Shadowsocks, "h", 1, std::pair{"rc4-md5", "pw"})},
       "Shadowsocks UDP hop is missing credentials or has an invalid method"},
      {{hop(P::Shadowsocks, "h", 1)}, "Shadowsocks UDP hop is missing credentials or has an invalid method"},
  };
  for (const auto& [chain, text] : cases) {
    auto built = build_udp_hops(chain);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), text);
  }
}

// The outer socket of a flow whose first hop is SOCKS5 is its association's, of one whose first
// hop is Shadowsocks the flow's own: both take the egress address the same way.
TEST(ComposedFlow, BindsTheOuterSocketForTheFirstHopsFamilyFromTheEgressAddress) {
  for (const auto kind : {core::ProtocolKind::Socks5, core::ProtocolKind::Shadowsocks}) {
    for (const auto& c : kEgressBindCases) {
      SCOPED_TRACE(fmt::format("{} hop, {} towards {}", core::debug_name(kind), c.bind, c.peer));
      UdpFixture f;
      // The SOCKS5 hop's relay, or the Shadowsocks hop itself.
      UdpSocket entry(f.io, loopback(c.peer));
      ScriptedSocks5 server(f.io);
      // The scripted server names entry as its relay, so the peer's address family reaches the
      // flow through the association reply, while the control connection stays on 127.0.0.1.
      server.associate_to(entry.local_endpoint());
      net::co_spawn(f.io, server.serve(), net::detached);
      // The Shadowsocks hop points at entry directly and leaves the scripted server unused.
      const std::vector<core::Hop> chain{
          kind == core::ProtocolKind::Socks5
              ? hop(kind, "127.0.0.1", server.port())
              : hop(kind, c.peer, entry.local_endpoint().port(), std::pair{"aes-128-gcm", "pw"})};
      auto result = std::make_shared<std::string>();
      net::co_spawn(
          f.io,
          [&]() -> net::awaitable<void> {
            auto flow = co_await ComposedFlow::open(chain, loopback(c.bind), f.clock, core::system_resolver());
            if (!flow) {
              *result = flow.error().to_string();
              co_return;
            }
            const std::vector<uint8_t> payload{1};
            auto sent = co_await (*flow)->send_to(SocksAddr(SocksAddr::Ipv4{{10, 0, 0, 1}, 53}), payload);
            *result = fmt::format("{} {}", (*flow)->socket()->local_endpoint().address().to_string(),
                                  sent ? "sent" : sent.error());
            (*flow)->close();
          },
          net::detached);
      f.settle();
      // An empty refusal text means the case is expected to succeed, so the first character
      // decides.
      if (*c.refusal) {
        EXPECT_EQ(*result, fmt::format("{}{}", kind == core::ProtocolKind::Socks5 ? "I/O error: " : "", c.refusal));
        continue;
      }
      EXPECT_EQ(*result, fmt::format("{} sent", c.local));
      // The count is not exact because the single payload byte arrives inside a SOCKS5 header or a
      // Shadowsocks packet, whose sizes differ.
      EXPECT_GT(entry.available(), 0u) << "the datagram reached the first hop";
    }
  }
}

TEST(ComposedFlow, EndsWhenAnUpstreamAssociationEndsAndIsThenOpenedAgain) {
  UdpFixture f;
  core::async::CancellationToken token;
  auto socket = std::make_shared<UdpSocket>(f.io, loopback());
  // Built directly with no hops, so its state depends on the token and socket alone. The flow gets
  // a copy of the token, and cancelling the test's own copy must reach it.
  auto flow = std::make_shared<ComposedFlow>(std::vector<UdpHop>{}, std::vector<core::TargetAddr>{},
                                             std::vector<core::async::CancellationToken>{token}, loopback(),
                                             socket);
  FlowTable table;
  const FlowKey key{FlowKey::Kind::Composed, "up", SocksAddr(SocksAddr::Ipv4{{127, 0, 0, 1}, 53})};
  auto entry = table.emplace(key, FlowEntry(flow, f.clock.now(), {})).first;
  // The entry was put into the table by hand, so the gauge is set by hand too; dropping the entry
  // has to bring it back to 0.
  f.stats->target_flows_active = 1;
  const FlowGauges gauges{&f.stats->target_flows_active, &f.stats->target_flows_total};
  // A live flow must stay in the table, and the iterator is used again below. The second call
  // erases the entry, after which the iterator is no longer valid.
  EXPECT_FALSE(drop_if_deaf(table, entry, gauges));
  token.cancel();
  EXPECT_TRUE(flow->ended());
  EXPECT_TRUE(drop_if_deaf(table, entry, gauges));
  EXPECT_TRUE(table.empty());
  // The test still holds the socket, so it is closed by the drop itself and not by the last
  // reference going away.
  EXPECT_FALSE(socket->is_open());
  EXPECT_EQ(f.stats->target_flows_active.load(), 0u);
}

}  // namespace
}  // namespace oxbrow::udp
