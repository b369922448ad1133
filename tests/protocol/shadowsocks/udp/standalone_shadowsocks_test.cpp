/*
 * Runs ShadowsocksUdpServer on a loopback socket and talks to it with real datagrams, sealed and
 * opened by the fixture under the shared password. A datagram goes from a client socket through
 * the server to an echo target or to a slow upstream, and the reply comes back sealed with its
 * source inside. Time moves through the fixture's clock, so idle limits and timeouts are reached
 * by advance(), and settle() follows the steps whose effects are to be checked. Results are read
 * from replies and from the shared counters.
 */
#include "protocol/shadowsocks/udp/standalone_shadowsocks.hpp"

#include <array>
#include <deque>

#include <gtest/gtest.h>

#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/udp.hpp"
#include "protocol/socks/udp/upstream_flow.hpp"
#include "udp/udp_fixture.hpp"

namespace oxbrow::protocol::shadowsocks::udp {
namespace {

using namespace oxbrow::udp;
using namespace oxbrow::udp::testing;
namespace ss = protocol::shadowsocks;

constexpr auto kMethod = ss::ShadowsocksMethod::ChaCha20IetfPoly1305;
// The fixture's upstreams are SOCKS5 servers only.
const oxbrow::udp::UdpUpstreamRow kUpstreams[] = {protocol::socks::udp::kUdpUpstream};

// Holds the server's settings, counters and key for one test. The egress fields have to be set
// before start_server, which copies them into the configuration it hands to the server.
struct StandaloneFixture : UdpFixture {
  core::async::CancellationToken shutdown;
  std::shared_ptr<protocol::shadowsocks::ShadowsocksStats> shadowsocks_stats = std::make_shared<protocol::shadowsocks::ShadowsocksStats>();
  // Derived from the same password as in the server's configuration, or nothing sealed here would
  // open there.
  ss::KeyBytes key = ss::derive_master_key(ss::as_bytes("pw"));
  UdpEndpoint server;
  // The outer optional stays empty while the server runs, so *ended tells whether it has stopped
  // and **ended whether it stopped without an error. It is shared because the completion handler
  // keeps its own reference.
  std::shared_ptr<std::optional<core::Result<void, UdpRelayError>>> ended =
      std::make_shared<std::optional<core::Result<void, UdpRelayError>>>();
  // The listener's egress settings, the defaults unless a test sets them before starting.
  UdpEndpoint upstream_udp_bind = ShadowsocksUdpServerConfig{}.upstream_udp_bind;
  core::Clock::duration upstream_connect_timeout = ShadowsocksUdpServerConfig{}.upstream_connect_timeout;

  void start_server(core::Clock::duration idle = 60s, core::Clock::duration target_idle = 30s,
                    std::size_t max_clients = ShadowsocksUdpServerConfig{}.max_associations_global) {
    ShadowsocksUdpServerConfig config;
    config.max_associations_global = max_clients;
    config.listener_name = "ss";
    config.password = core::SecretString("pw");
    config.method = kMethod;
    config.idle_timeout = idle;
    config.target_idle_timeout = target_idle;
    config.router = router;
    config.stats = stats;
    config.shadowsocks_stats = shadowsocks_stats;
    config.clock = &clock;
    config.upstreams = kUpstreams;
    config.upstream_udp_bind = upstream_udp_bind;
    config.upstream_connect_timeout = upstream_connect_timeout;
    UdpSocket socket(io, loopback());
    // Read before the socket is moved into the server, since this is the address the clients send
    // to.
    server = socket.local_endpoint();
    net::co_spawn(io, ShadowsocksUdpServer::run(std::move(config), std::move(socket), shutdown),
                  [result = ended](std::exception_ptr e, core::Result<void, UdpRelayError> r) {
                    if (e) std::rethrow_exception(e);
                    result->emplace(std::move(r));
                  });
    settle();
  }
  // Stops the server while the fixture is still whole: its configuration points at the fixture's
  // clock. Running before the base class is destroyed, this lets the coroutine finish first. A
  // test may have cancelled already.
  ~StandaloneFixture() {
    shutdown.cancel();
    settle();
  }

  std::vector<uint8_t> sealed(std::string_view payload, bool vexo_form, const UdpEndpoint& to) {
    // Room for the salt, kept in this function so that it lives until the packet is sealed.
    std::array<uint8_t, 32> salt{};
    const core::TargetAddr target{core::TargetHost(to.address()), to.port()};
    const std::vector<uint8_t> body(payload.begin(), payload.end());
    // Both forms use the same key, method and target and differ in the sealing function alone, so
    // a refusal of the standard form is due to the form.
    auto packet = vexo_form ? ss::seal_vexo_udp_packet(kMethod, key.bytes(), target, body, ss::fresh_salt(kMethod, salt))
                            : ss::seal_udp_packet(kMethod, key.bytes(), target, body, ss::fresh_salt(kMethod, salt));
    EXPECT_TRUE(packet);
    return *packet;
  }
  // Without an explicit target the datagram is addressed to the fixture's echo. The socket sends
  // to the server; the target travels inside the sealed packet.
  void send(UdpSocket& from, std::string_view payload, bool vexo_form = true,
            const std::optional<UdpEndpoint>& to = std::nullopt) {
    from.send_to(net::buffer(sealed(payload, vexo_form, to.value_or(echo.local_endpoint()))), server);
    settle();
  }
  // Sends one datagram from each client to its target, a few at a time so that no socket's
  // buffer overflows, and counts the replies they get.
  std::size_t answered(const std::vector<std::pair<UdpSocket*, UdpEndpoint>>& datagrams) {
    constexpr std::size_t kBatch = 32;
    std::size_t replies = 0;
    for (std::size_t start = 0; start < datagrams.size(); start += kBatch) {
      const std::size_t end = std::min(datagrams.size(), start + kBatch);
      for (std::size_t i = start; i < end; ++i) {
        datagrams[i].first->send_to(net::buffer(sealed("x", true, datagrams[i].second)), server);
      }
      settle();
      std::vector<uint8_t> buffer(65536);
      for (std::size_t i = start; i < end; ++i) {
        UdpSocket& client = *datagrams[i].first;
        // Datagrams of one client stand next to each other in the list, so its socket is drained
        // once per batch.
        if (i > start && datagrams[i - 1].first == &client) continue;
        // A sealed reply is never empty, so no available bytes means no datagram is waiting, and
        // receive() cannot block. Replies are counted without being opened.
        while (client.available() > 0) {
          client.receive(net::buffer(buffer));
          ++replies;
        }
      }
    }
    return replies;
  }
  // The payload and source of the next reply, opened in the vexo form.
  std::optional<std::pair<std::string, std::string>> reply(UdpSocket& on) {
    auto datagram = receive_datagram(on);
    if (!datagram) return std::nullopt;
    auto opened = ss::open_vexo_udp_packet(kMethod, key.bytes(), *datagram);
    EXPECT_TRUE(opened);
    return std::pair{std::string(opened->payload.begin(), opened->payload.end()), opened->target.to_string()};
  }
};

TEST(ShadowsocksUdpServer, AnswersTheVexoFormAndCountsTheStandardFormAsMalformed) {
  StandaloneFixture f;
  f.start_server();
  auto client = f.client();
  f.send(client, "hello");
  const auto echo_text = core::TargetAddr{core::TargetHost(f.echo.local_endpoint().address()),
                                          f.echo.local_endpoint().port()}.to_string();
  EXPECT_EQ(f.reply(client), (std::pair<std::string, std::string>{"hello", echo_text}));
  f.send(client, "standard", false);
  EXPECT_EQ(f.reply(client), std::nullopt);
  // One bad datagram raises both the general malformed count and the decryption count, but not the
  // count of packets in.
  EXPECT_EQ(f.stats->standalone_malformed.load(), 1u);
  EXPECT_EQ(f.shadowsocks_stats->udp_decrypt_failures.load(), 1u);
  EXPECT_EQ(f.stats->standalone_packets_in.load(), 1u);
  EXPECT_EQ(f.stats->standalone_packets_out.load(), 1u);
  EXPECT_EQ(f.shadowsocks_stats->udp_packets_out.load(), 1u);
  EXPECT_EQ(f.stats->standalone_flows_active.load(), 1u);
  EXPECT_EQ(f.echo_senders.size(), 1u);
  // A single entry: the malformed datagram was dropped before it reached the router.
  EXPECT_EQ(f.router->protocols, std::vector<core::InboundProtocol>{core::InboundProtocol::Shadowsocks});
}

TEST(ShadowsocksUdpServer, EachClientHasItsOwnFlowsAndShutdownDrainsThem) {
  StandaloneFixture f;
  f.start_server();
  auto first = f.client();
  auto second = f.client();
  f.send(first, "one");
  f.send(second, "two");
  EXPECT_EQ(f.reply(first)->first, "one");
  EXPECT_EQ(f.reply(second)->first, "two");
  // Both clients send to the same echo, so two flows mean that a flow belongs to a client and a
  // target together.
  EXPECT_EQ(f.stats->standalone_flows_total.load(), 2u);
  f.shutdown.cancel();
  f.settle();
  // The first check is that the server has returned at all, the second that it returned without an
  // error.
  ASSERT_TRUE(*f.ended);
  EXPECT_TRUE(**f.ended);
  EXPECT_EQ(f.stats->standalone_flows_active.load(), 0u);
  // Flows closed by the shutdown leave the active count but are not counted as reaped.
  EXPECT_EQ(f.stats->standalone_flow_reaps.load(), 0u);
}

TEST(ShadowsocksUdpServer, ReapsIdleFlowsAndIdleClients) {
  struct Case {
    core::Clock::duration idle, target_idle, wait;
    uint64_t reaps;
  };
  // With the target timeout the larger, an idle client goes with its flows, which are no reaps.
  for (const Case c : {Case{60s, 30s, 30s, 1}, Case{30s, 60s, 30s, 0}}) {
    StandaloneFixture f;
    f.start_server(c.idle, c.target_idle);
    auto client = f.client();
    f.send(client, "x");
    EXPECT_EQ(f.stats->standalone_flows_active.load(), 1u);
    // The wait equals the shorter limit exactly, so a limit is already due when it is reached. In
    // the first case only the flow is 30s idle against its limit, and the client would have 30s
    // left.
    f.advance(c.wait);
    EXPECT_EQ(f.stats->standalone_flows_active.load(), 0u);
    EXPECT_EQ(f.stats->standalone_flow_reaps.load(), c.reaps);
  }
}

TEST(ShadowsocksUdpServer, AFlowStillOpeningHoldsNoOtherDatagramBack) {
  StandaloneFixture f;
  SlowUpstream upstream(f);
  f.start_server();
  auto first = f.client();
  auto second = f.client();
  // Sending to this target makes the server open a flow through the upstream, which holds back its
  // answer until `go` is cancelled. Cancelling is thus the signal to continue, not to stop.
  const auto slow = upstream.target.local_endpoint();
  f.send(first, "waits", true, slow);
  // Turns a missing reply into an empty string, so the comparison fails instead of reading an
  // empty optional.
  const auto payload = [&](UdpSocket& on) { return f.reply(on).value_or(std::pair<std::string, std::string>{}).first; };
  f.send(second, "other client");
  EXPECT_EQ(payload(second), "other client");
  f.send(first, "other target");
  EXPECT_EQ(payload(first), "other target");
  // A second datagram for the flow that is still opening. It must neither open another flow nor
  // overtake the first.
  f.send(first, "queued", true, slow);
  upstream.server.go.cancel();
  f.settle();
  // What waited for the flow goes out in order once it is open.
  EXPECT_EQ(upstream.relayed(f), "waits");
  EXPECT_EQ(upstream.relayed(f), "queued");
  // Three flows: one for the second client, and two for the first, to the echo and to the slow
  // target.
  EXPECT_EQ(f.stats->standalone_flows_total.load(), 3u);
  EXPECT_EQ(f.stats->standalone_rejected.load(), 0u);
}

TEST(ShadowsocksUdpServer, AFlowStillOpeningKeepsItsClientUntilItOpensOrTheServerStops) {
  for (const bool stop : {false, true}) {
    StandaloneFixture f;
    SlowUpstream upstream(f);
    // The client's limit of 1s is far below the 3s it is left quiet, so only the opening flow can
    // keep it.
    f.start_server(1s, 30s);
    auto client = f.client();
    f.send(client, "late", true, upstream.target.local_endpoint());
    // The client stays quiet past its idle limit while the upstream says nothing.
    f.advance(3s);
    if (stop) {
      f.shutdown.cancel();
      f.settle();
      // Checked before the upstream is let go: the shutdown has to end the attempt by itself.
      ASSERT_TRUE(*f.ended) << "the server waits for a flow that is still opening";
    }
    upstream.server.go.cancel();
    f.settle();
    if (stop) {
      EXPECT_TRUE(upstream.server.closed);
      // Released after the stop, the upstream gets no datagram, and the flow is not counted since
      // it never opened.
      EXPECT_EQ(upstream.relayed(f), std::nullopt);
      EXPECT_EQ(f.stats->standalone_flows_total.load(), 0u);
    } else {
      EXPECT_EQ(upstream.relayed(f), "late");
      EXPECT_EQ(f.stats->standalone_flows_active.load(), 1u);
      // Now that the flow is open, nothing keeps the client any longer: both its 1s and the flow's
      // 30s run out, and the connection to the upstream closes with the flow.
      f.advance(30s);
      EXPECT_EQ(f.stats->standalone_flows_active.load(), 0u);
      f.settle();
      EXPECT_TRUE(upstream.server.closed);
    }
  }
}

// Flows leave from the listener's `upstream_udp_bind`, direct ones and those through an
// upstream alike; by default from 127.0.0.1.
TEST(ShadowsocksUdpServer, FlowsLeaveFromTheListenersUpstreamBind) {
  for (const char* bind : {"", "127.0.0.2"}) {
    SCOPED_TRACE(bind);
    StandaloneFixture f;
    SlowUpstream upstream(f);
    if (*bind) f.upstream_udp_bind = loopback(bind);
    f.start_server();
    const auto expected = net::ip::make_address(*bind ? bind : "127.0.0.1");
    auto client = f.client();
    f.send(client, "direct");
    EXPECT_EQ(f.reply(client)->first, "direct");
    ASSERT_EQ(f.echo_senders.size(), 1u);
    EXPECT_EQ(f.echo_senders[0].address(), expected) << "the origin sees the flow's source";

    f.send(client, "upstream", true, upstream.target.local_endpoint());
    upstream.server.go.cancel();
    f.settle();
    UdpEndpoint source;
    std::array<uint8_t, 512> datagram{};
    // Without this a datagram that never came would block the test; now it shows as an error.
    upstream.relay.non_blocking(true);
    boost::system::error_code ec;
    upstream.relay.receive_from(net::buffer(datagram), source, 0, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(source.address(), expected) << "the upstream's relay sees the association's source";
  }
}

// A SOCKS5 upstream that never grants the association is given up on at the listener's
// `upstream_connect_timeout`, and what waited for the flow counts as rejected.
TEST(ShadowsocksUdpServer, ASocks5UpstreamIsGivenUpOnAtTheListenersConnectTimeout) {
  StandaloneFixture f;
  SlowUpstream upstream(f);
  f.upstream_connect_timeout = 3s;
  f.start_server();
  auto client = f.client();
  f.send(client, "waits", true, upstream.target.local_endpoint());
  // One millisecond before the limit the datagram still waits, and the next one turns it into a
  // rejection.
  f.advance(3s - 1ms);
  EXPECT_EQ(f.stats->standalone_rejected.load(), 0u);
  f.advance(1ms);
  EXPECT_EQ(f.stats->standalone_rejected.load(), 1u);
  // A flow enters the total once it has opened, so a failed attempt leaves it at 0.
  EXPECT_EQ(f.stats->standalone_flows_total.load(), 0u);
  upstream.server.go.cancel();
  f.settle();
  EXPECT_TRUE(upstream.server.closed) << "the control connection outlived the attempt";
  EXPECT_EQ(upstream.relayed(f), std::nullopt);
}

TEST(ShadowsocksUdpServer, RefusedTargetsAreRejected) {
  StandaloneFixture f;
  f.start_server();
  auto client = f.client();
  f.send(client, "x", true, loopback("255.255.255.255", 53));
  f.send(client, "x", true, loopback("127.0.0.1", 0));
  EXPECT_EQ(f.stats->standalone_rejected.load(), 2u);
  // Both datagrams were sealed correctly, but a refused target keeps them out of the count of
  // packets in.
  EXPECT_EQ(f.stats->standalone_packets_in.load(), 0u);
}

// A route to an upstream whose chain cannot carry UDP refuses the datagram, never sends it
// directly, and makes its sender a client like any refusal after routing.
TEST(ShadowsocksUdpServer, ADatagramForAChainWithoutUdpStillMakesAClient) {
  StandaloneFixture f;
  // Room for one client only, so that the refusal of a second one proves the first has been
  // recorded.
  f.start_server(60s, 30s, 1);
  // A working echo that would answer if the datagram were sent to it directly, so the silence
  // below and the empty sender list mean it was not.
  const UdpEndpoint unusable = f.add_echo();
  f.router->upstream_port = unusable.port();
  // The upstream's proxy chain is empty, and the router picks this upstream by the port set above.
  f.router->upstream = std::make_shared<routing::Upstream>("up", std::make_shared<core::ProxyChain>(),
                                                           routing::HealthConfig{}, std::nullopt);
  auto known = f.client();
  auto other = f.client();
  EXPECT_EQ(f.answered({{&known, unusable}}), 0u);
  EXPECT_TRUE(f.echo_senders.empty());
  EXPECT_EQ(f.answered({{&other, f.echo.local_endpoint()}}), 0u) << "the one client place is taken";
  // The known client opens a flow to the other echo, so its first refusal cost it nothing but that
  // datagram.
  EXPECT_EQ(f.answered({{&known, f.echo.local_endpoint()}}), 1u);
  // One rejection for the chain without UDP and one for the client that found no place.
  EXPECT_EQ(f.stats->standalone_rejected.load(), 2u);
}

// The default limits: 64 targets per client, 1024 flows over all clients, 1024 clients. A client
// is its whole source address, so every socket on 127.0.0.1 is a client of its own.
TEST(ShadowsocksUdpServer, LimitsTargetsPerClientFlowsOverAllClientsAndClients) {
  StandaloneFixture f;
  f.start_server(60s, 30s);
  const ShadowsocksUdpServerConfig defaults;
  const std::size_t per_client = defaults.max_targets_per_association;
  const std::size_t most = defaults.max_associations_global;
  // The numbers worked out below rest on these defaults; a change to them should stop the test
  // here.
  ASSERT_EQ(per_client, 64u);
  ASSERT_EQ(most, 1024u);
  // Ends up with 65 targets, one more than a client may use.
  std::vector<UdpEndpoint> targets{f.echo.local_endpoint()};
  while (targets.size() <= per_client) targets.push_back(f.add_echo());
  // A deque, because growing it at the end does not move its elements: the datagram lists and the
  // references below point at these sockets.
  std::deque<UdpSocket> clients;
  using Datagrams = std::vector<std::pair<UdpSocket*, UdpEndpoint>>;
  // Makes new clients and lists their datagrams client by client, the order that answered() relies
  // on when it drains a socket once.
  const auto to_first_targets = [&](std::size_t new_clients, std::size_t each) {
    Datagrams datagrams;
    for (std::size_t c = 0; c < new_clients; ++c) {
      UdpSocket& client = clients.emplace_back(f.client());
      for (std::size_t t = 0; t < each; ++t) datagrams.emplace_back(&client, targets[t]);
    }
    return datagrams;
  };

  // One client's 65th target is refused while its first 64 keep working.
  EXPECT_EQ(f.answered(to_first_targets(1, per_client)), per_client);
  UdpSocket& first = clients.front();
  EXPECT_EQ(f.answered({{&first, targets[per_client]}}), 0u);
  EXPECT_EQ(f.stats->standalone_rejected.load(), 1u);
  Datagrams again;
  for (std::size_t t = 0; t < per_client; ++t) again.emplace_back(&first, targets[t]);
  EXPECT_EQ(f.answered(again), per_client);
  // Still 64: the refused target opened nothing, and the repeated datagrams reused the flows there
  // were.
  EXPECT_EQ(f.stats->standalone_flows_total.load(), per_client);

  // Once all clients together hold 1024 flows, a new flow is refused, even a client's first;
  // the flows there are still carry.
  EXPECT_EQ(f.answered(to_first_targets(most / per_client - 1, per_client)), most - per_client);
  EXPECT_EQ(f.stats->standalone_flows_active.load(), most);
  EXPECT_EQ(f.answered(to_first_targets(1, 1)), 0u);
  EXPECT_EQ(f.stats->standalone_rejected.load(), 2u);
  // The 17th client, which has no flow because its only datagram was just refused.
  UdpSocket& flowless = clients.back();
  EXPECT_EQ(f.answered({{&first, targets[3]}}), 1u);

  // A datagram whose flow is refused still makes a client: these bring the table to 1024.
  const std::size_t clients_so_far = clients.size();
  // 1024 - 17 = 1007 new clients, each refused a flow and each recorded. The size was read
  // beforehand, since this call makes `clients` grow.
  EXPECT_EQ(f.answered(to_first_targets(most - clients_so_far, 1)), 0u);
  EXPECT_EQ(f.stats->standalone_rejected.load(), 2u + most - clients_so_far);

  // With every flow reaped and every client still there, the 1025th client is refused while a
  // known one opens a flow.
  f.advance(30s);
  // 30s is the limit for flows but half of that for clients, so the flows go and the 1024 clients
  // stay.
  EXPECT_EQ(f.stats->standalone_flows_active.load(), 0u);
  EXPECT_EQ(f.stats->standalone_flow_reaps.load(), most);
  EXPECT_EQ(f.answered(to_first_targets(1, 1)), 0u);
  // 3 + 1007 = 1010: the client refused here adds one to the 1009 before it.
  EXPECT_EQ(f.stats->standalone_rejected.load(), 3u + most - clients_so_far);
  // Both senders are known, so neither needs a new place. The target refused to the first client
  // earlier works now, because its 64 flows are gone.
  EXPECT_EQ(f.answered({{&flowless, targets[0]}, {&first, targets[per_client]}}), 2u);
  EXPECT_EQ(f.stats->standalone_flows_total.load(), most + 2);
}

}  // namespace
}  // namespace oxbrow::protocol::shadowsocks::udp
