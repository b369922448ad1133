#include "udp/flow.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/v6_only.hpp>

#include "udp/udp_fixture.hpp"

namespace oxbrow::udp {
namespace {

using namespace testing;

// A direct flow binds for the target's family as every other flow does, whether the target is
// an address or a name that resolves to one.
TEST(DirectFlow, BindsTheSocketForTheTargetsFamilyFromTheEgressAddress) {
  for (const bool by_name : {false, true}) {
    for (const auto& c : kEgressBindCases) {
      SCOPED_TRACE(fmt::format("{} towards {}{}", c.bind, c.peer, by_name ? " by name" : ""));
      UdpFixture f;
      UdpSocket target(f.io, loopback(c.peer));
      const uint16_t port = target.local_endpoint().port();
      const ScriptedResolver resolver({c.peer});
      const SocksAddr address = by_name ? SocksAddr(SocksAddr::Domain{"target.test", port})
                                        : SocksAddr::from_target({core::TargetHost(net::ip::make_address(c.peer)), port});
      auto result = std::make_shared<std::string>();
      net::co_spawn(
          f.io,
          [&]() -> net::awaitable<void> {
            auto flow = co_await DirectFlow::open(address, {loopback(c.bind), true, &resolver});
            if (!flow) {
              *result = flow.error().to_string();
              co_return;
            }
            // Whatever the host's default, an IPv6 socket that serves IPv4 peers says so itself.
            if (const auto local = loopback(c.local).address(); local.is_v6() && !local.is_loopback()) {
              net::ip::v6_only v6_only(true);
              (*flow)->socket()->get_option(v6_only);
              if (v6_only.value()) {
                *result = "an IPv6-only socket";
                co_return;
              }
            }
            const std::vector<uint8_t> payload{1};
            auto sent = co_await (*flow)->send_to(address, payload);
            *result = fmt::format("{} {}", (*flow)->socket()->local_endpoint().address().to_string(),
                                  sent ? "sent" : sent.error());
            (*flow)->close();
          },
          net::detached);
      f.settle();
      if (*c.refusal) {
        EXPECT_EQ(*result, fmt::format("IO error: {}", c.refusal));
        continue;
      }
      // Connected, a wildcard socket takes the source its route gives: the target's loopback.
      const bool wildcard = std::string_view(c.local) == "::" || std::string_view(c.local).ends_with("0.0.0.0");
      EXPECT_EQ(*result, fmt::format("{} sent", wildcard ? c.peer : c.local));
      EXPECT_EQ(target.available(), 1u) << "the datagram reached the target";
    }
  }
}

}  // namespace
}  // namespace oxbrow::udp
