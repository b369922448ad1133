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

}  // namespace
}  // namespace oxbrow::protocol::shadowsocks::udp
