#include "udp/upstream_flows.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "udp/dispatch.hpp"
#include "udp/udp_fixture.hpp"

namespace oxbrow::udp {
namespace {

using namespace testing;
namespace ss = protocol::shadowsocks;

std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

core::Hop hop(core::ProtocolKind kind, std::string host, uint16_t port,
              std::optional<std::pair<std::string, std::string>> creds = std::nullopt) {
  core::Hop h;
  h.protocols = {kind};
  h.endpoint = {std::move(host), port};
  if (creds) h.credentials = core::HopCredentials{core::SecretString(creds->first), core::SecretString(creds->second)};
  return h;
}

const core::TargetAddr kTarget{core::TargetHost(net::ip::make_address("10.0.0.1")), 53};

TEST(WrapDatagram, TwoSocksHopsAddressTheSecondRelayThenTheTarget) {
  std::vector<UdpHop> hops{{UdpHop::Socks5{{core::TargetHost(net::ip::make_address("127.0.0.1")), 1080}}},
                           {UdpHop::Socks5{{core::TargetHost(net::ip::make_address("127.0.0.1")), 1081}}}};
  const std::vector<core::TargetAddr> next{{core::TargetHost(net::ip::make_address("192.0.2.7")), 40000}};
  const std::vector<uint8_t> payload{0xaa, 0xbb};
  auto wrapped = wrap_datagram(hops, kTarget, payload, next);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(hex(*wrapped), "000000" "01c0000207" "9c40" "000000" "010a000001" "0035" "aabb");
  auto unwrapped = unwrap_datagram(hops, *wrapped);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->first, kTarget);
  EXPECT_EQ(unwrapped->second, payload);
}

TEST(WrapDatagram, ShadowsocksLayersRoundTripWithAFreshSaltEachTime) {
  auto hops = build_udp_hops(std::vector<core::Hop>{
      hop(core::ProtocolKind::Socks5, "127.0.0.1", 1080),
      hop(core::ProtocolKind::Shadowsocks, "127.0.0.1", 8388, std::pair{"AES-256-GCM", "pw"})});
  ASSERT_TRUE(hops);
  const std::vector<uint8_t> payload{1, 2, 3};
  auto first = wrap_datagram(*hops, kTarget, payload, {});
  auto second = wrap_datagram(*hops, kTarget, payload, {});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  auto unwrapped = unwrap_datagram(*hops, *first);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->first, kTarget);
  EXPECT_EQ(unwrapped->second, payload);
}

TEST(BuildUdpHops, RefusesWhatCannotCarryUdp) {
  using P = core::ProtocolKind;
  core::Hop two = hop(P::Http, "h", 1);
  two.protocols.push_back(P::Socks5);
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

TEST(ShadowsocksUpstreamFlow, BindsFromTheEgressAddressAndResolvesNames) {
  UdpFixture f;
  struct Case {
    const char* host;
    const char* bind;
    const char* local;
  };
  ScriptedResolver resolver({"::1", "127.0.0.1"});
  const Case cases[] = {
      {"ss.test", "127.0.0.1", "127.0.0.1"},
      {"ss.test", "::1", "::1"},
      {"::1", "::1", "::1"},
      // An IPv4 egress address cannot reach an IPv6 server: the unspecified IPv6 address serves.
      {"::1", "127.0.0.1", "::"},
  };
  for (const auto& c : cases) {
    auto result = std::make_shared<std::string>();
    net::co_spawn(
        f.io,
        [&]() -> net::awaitable<void> {
          const core::Hop upstream = hop(core::ProtocolKind::Shadowsocks, c.host, 8388);
          const SocksAddr target(SocksAddr::Domain{"example.com", 53});
          const core::SecretString password("pw");
          auto flow = co_await ShadowsocksUpstreamFlow::open(upstream, target, ss::ShadowsocksMethod::Aes128Gcm,
                                                             password, loopback(c.bind), resolver);
          if (!flow) {
            *result = flow.error().to_string();
            co_return;
          }
          const auto local = (*flow)->socket()->local_endpoint();
          const std::vector<uint8_t> payload{1};
          auto sent = co_await (*flow)->send_to(target, payload);
          *result = fmt::format("{} {}", local.address().to_string(), sent ? "sent" : sent.error());
        },
        net::detached);
    f.settle();
    EXPECT_EQ(*result, fmt::format("{} sent", c.local)) << c.host << " from " << c.bind;
  }
}

TEST(ComposedFlow, EndsWhenAnUpstreamAssociationEndsAndIsThenOpenedAgain) {
  UdpFixture f;
  core::async::CancellationToken token;
  auto socket = std::make_shared<UdpSocket>(f.io, loopback());
  auto flow = std::make_shared<ComposedFlow>(std::vector<UdpHop>{}, std::vector<core::TargetAddr>{},
                                             std::vector<core::async::CancellationToken>{token}, loopback(),
                                             socket);
  FlowTable table;
  const FlowKey key{FlowKey::Kind::Composed, "up", SocksAddr(SocksAddr::Ipv4{{127, 0, 0, 1}, 53})};
  auto entry = table.emplace(key, FlowEntry(flow, f.clock.now(), {})).first;
  f.stats->target_flows_active = 1;
  const FlowGauges gauges{&f.stats->target_flows_active, &f.stats->target_flows_total};
  EXPECT_FALSE(drop_if_deaf(table, entry, gauges));
  token.cancel();
  EXPECT_TRUE(flow->ended());
  EXPECT_TRUE(drop_if_deaf(table, entry, gauges));
  EXPECT_TRUE(table.empty());
  EXPECT_FALSE(socket->is_open());
  EXPECT_EQ(f.stats->target_flows_active.load(), 0u);
}

TEST(AssociateSocks5Udp, NegotiatesAndReportsEachRefusal) {
  struct Case {
    std::optional<std::pair<std::string, std::string>> creds;
    std::vector<std::vector<uint8_t>> answers;
    std::string expected;
    std::string sent;
  };
  const std::vector<uint8_t> ok_reply{5, 0, 0, 1, 127, 0, 0, 1, 0x9c, 0x40};
  const std::vector<uint8_t> unspecified_reply{5, 0, 0, 1, 0, 0, 0, 0, 0x9c, 0x40};
  const Case cases[] = {
      {std::nullopt, {{5, 0}, ok_reply}, "127.0.0.1:40000", "050100" "05030001000000000000"},
      {std::nullopt, {{5, 0}, unspecified_reply}, "127.0.0.1:40000", "050100" "05030001000000000000"},
      {std::nullopt, {{5, 2}}, "SOCKS5 method negotiation rejected", "050100"},
      {std::nullopt, {{5, 0xff}}, "SOCKS5 method negotiation rejected", "050100"},
      {std::nullopt, {{4, 0}}, "SOCKS5 method negotiation rejected", "050100"},
      {std::pair{"u", "p"}, {{5, 2}, {1, 0}, ok_reply}, "127.0.0.1:40000", "05020002" "0101750170" "05030001000000000000"},
      {std::pair{"u", "p"}, {{5, 0}, ok_reply}, "127.0.0.1:40000", "05020002" "05030001000000000000"},
      {std::pair{"u", "p"}, {{5, 2}, {1, 1}}, "SOCKS5 authentication failed", "05020002" "0101750170"},
      {std::pair{"u", "p"}, {{5, 2}, {5, 0}}, "SOCKS5 authentication failed", "05020002" "0101750170"},
      {std::pair{"u", std::string(256, 'p')}, {{5, 2}}, "credential too long for SOCKS5 encoding", "05020002"},
      {std::nullopt, {{5, 0}, {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}}, "SOCKS5 UDP ASSOCIATE rejected: 1", ""},
      {std::nullopt, {{5, 0}, {4, 0, 0, 1, 0, 0, 0, 0, 0, 0}}, "malformed SOCKS5 reply", ""},
      {std::nullopt, {{5, 0}, {5, 0, 0, 5}}, "UDP relay address invalid", ""},
      {std::nullopt, {{5, 0}, {5, 0, 0, 3, 0}}, "UDP relay address invalid", ""},
      // A named relay is resolved (the scripted resolver answers 127.0.0.1); a name that is not
      // UTF-8 is refused before any lookup.
      {std::nullopt, {{5, 0}, {5, 0, 0, 3, 5, 'r', 'e', 'l', 'a', 'y', 0x9c, 0x41}}, "127.0.0.1:40001", ""},
      {std::nullopt, {{5, 0}, {5, 0, 0, 3, 2, 0xc3, 0x28, 0x9c, 0x40}}, "UDP relay address invalid", ""},
  };
  const ScriptedResolver resolver({"127.0.0.1"});
  for (const auto& c : cases) {
    UdpFixture f;
    ScriptedSocks5 server(f.io);
    server.answers = c.answers;
    net::co_spawn(f.io, server.serve(), net::detached);
    auto result = std::make_shared<std::string>();
    net::co_spawn(
        f.io,
        [&]() -> net::awaitable<void> {
          const core::Hop upstream = hop(core::ProtocolKind::Socks5, "127.0.0.1", server.port(), c.creds);
          const UdpEndpoint bind = loopback();
          auto association =
              co_await associate_socks5_udp(upstream, std::chrono::seconds(10), bind, f.clock, resolver);
          if (!association) {
            *result = association.error().to_string();
            co_return;
          }
          *result = fmt::format("{}:{}", association->relay_addr.address().to_string(), association->relay_addr.port());
          association->token.cancel();
        },
        net::detached);
    f.settle();
    EXPECT_EQ(*result, c.expected);
    if (!c.sent.empty()) {
      EXPECT_EQ(hex(server.received), c.sent) << c.expected;
    }
  }
}

TEST(WriteSocks5Address, WritesEachFormAndRefusesANameOverTheLimit) {
  struct Case {
    core::TargetAddr address;
    std::string written;  // hex after the two bytes already in the buffer; empty: refused
  };
  const Case cases[] = {
      {{core::TargetHost(net::ip::make_address("0.0.0.0")), 0}, "01000000000000"},
      {{core::TargetHost(net::ip::make_address("::1")), 443}, "04" "00000000000000000000000000000001" "01bb"},
      {core::TargetAddr::from_endpoint("a.test", 80), "0306" "612e74657374" "0050"},
      {core::TargetAddr::from_endpoint(std::string(255, 'n'), 1), "03ff" + hex(std::vector<uint8_t>(255, 'n')) + "0001"},
      {core::TargetAddr::from_endpoint(std::string(256, 'n'), 1), ""},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buffer{5, 3};
    auto written = write_socks5_address(c.address, buffer);
    if (c.written.empty()) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), Socks5UpstreamError::Kind::DomainTooLong);
      EXPECT_EQ(written.error().to_string(), "domain too long for SOCKS5 encoding");
      EXPECT_EQ(hex(buffer), "0503");
      continue;
    }
    ASSERT_TRUE(written) << c.address.to_string();
    EXPECT_EQ(hex(buffer), "0503" + c.written) << c.address.to_string();
  }
}

TEST(AssociateSocks5Udp, SilentServerTimesOutAndClosedControlEndsTheAssociation) {
  UdpFixture f;
  ScriptedSocks5 silent(f.io);
  net::co_spawn(f.io, silent.serve(), net::detached);
  auto result = std::make_shared<std::string>();
  net::co_spawn(
      f.io,
      [&]() -> net::awaitable<void> {
        const core::Hop upstream = hop(core::ProtocolKind::Socks5, "127.0.0.1", silent.port());
        const UdpEndpoint bind = loopback();
        auto association =
            co_await associate_socks5_udp(upstream, std::chrono::seconds(10), bind, f.clock, core::system_resolver());
        *result = association ? "associated" : association.error().to_string();
      },
      net::detached);
  f.settle();
  f.advance(std::chrono::seconds(10));
  EXPECT_EQ(*result, "handshake timed out");

  ScriptedSocks5 closing(f.io);
  closing.answers = {{5, 0}, {5, 0, 0, 1, 127, 0, 0, 1, 0x9c, 0x40}};
  closing.close_after = true;
  net::co_spawn(f.io, closing.serve(), net::detached);
  auto token = std::make_shared<std::optional<core::async::CancellationToken>>();
  net::co_spawn(
      f.io,
      [&]() -> net::awaitable<void> {
        const core::Hop upstream = hop(core::ProtocolKind::Socks5, "127.0.0.1", closing.port());
        const UdpEndpoint bind = loopback();
        auto association =
            co_await associate_socks5_udp(upstream, std::chrono::seconds(10), bind, f.clock, core::system_resolver());
        if (association) token->emplace(association->token);
      },
      net::detached);
  f.settle();
  ASSERT_TRUE(*token);
  EXPECT_TRUE((*token)->is_cancelled());
}

}  // namespace
}  // namespace oxbrow::udp
