/*
 * Opens an upstream flow from a given egress address to a local UDP server and checks which
 * address the flow's socket is bound to. The table pairs shared bind cases, which name the server
 * by address, with two cases that name it by host and go through a scripted resolver. In each
 * round a coroutine opens the flow, sends one byte and writes its outcome as text, which is
 * compared once the fixture has settled.
 */
#include "protocol/shadowsocks/udp/upstream_flow.hpp"

#include <gtest/gtest.h>

#include "udp/udp_fixture.hpp"

namespace oxbrow::protocol::shadowsocks::udp {
namespace {

using namespace oxbrow::udp::testing;
namespace ss = protocol::shadowsocks;

TEST(ShadowsocksUpstreamFlow, BindsFromTheEgressAddressAndResolvesNames) {
  UdpFixture f;
  struct Case {
    EgressBindCase bind;
    // The server's host as the hop names it: its address, or a name.
    const char* host;
  };
  // The name resolves to both families, and the egress address's family is taken.
  ScriptedResolver resolver({"::1", "127.0.0.1"});
  std::vector<Case> cases{{{"127.0.0.1", "127.0.0.1", "127.0.0.1"}, "ss.test"}, {{"::1", "::1", "::1"}, "ss.test"}};
  for (const auto& c : kEgressBindCases) cases.push_back({c, c.peer});
  for (const auto& [c, host] : cases) {
    SCOPED_TRACE(fmt::format("{} towards {}", c.bind, host));
    UdpSocket server(f.io, loopback(c.peer));
    auto result = std::make_shared<std::string>();
    // The coroutine borrows this round's locals by reference, so it has to finish before the round
    // ends.
    net::co_spawn(
        f.io,
        [&]() -> net::awaitable<void> {
          const core::Hop upstream = hop(core::ProtocolKind::Shadowsocks, host, server.local_endpoint().port());
          const SocksAddr target(SocksAddr::Domain{"example.com", 53});
          const core::SecretString password("pw");
          auto flow = co_await ShadowsocksUpstreamFlow::open(upstream, target, ss::ShadowsocksMethod::Aes128Gcm,
                                                             password, loopback(c.bind), resolver);
          if (!flow) {
            *result = flow.error().to_string();
            co_return;
          }
          // Read before the send, so the address is the one open() left the socket with.
          const auto local = (*flow)->socket()->local_endpoint();
          const std::vector<uint8_t> payload{1};
          auto sent = co_await (*flow)->send_to(target, payload);
          *result = fmt::format("{} {}", local.address().to_string(), sent ? "sent" : sent.error());
        },
        net::detached);
    f.settle();
    // A refusal has to match the text of open()'s error exactly.
    if (*c.refusal) {
      EXPECT_EQ(*result, c.refusal);
      continue;
    }
    EXPECT_EQ(*result, fmt::format("{} sent", c.local));
    EXPECT_GT(server.available(), 0u) << "the datagram reached the server";
  }
}

}  // namespace
}  // namespace oxbrow::protocol::shadowsocks::udp
