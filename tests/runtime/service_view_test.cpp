#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "runtime/reload.hpp"
#include "runtime/service_view.hpp"
#include "support/configs.hpp"

namespace oxbrow::runtime {
namespace {

using namespace oxbrow::runtime::testing;

// The view reads the state live: a recorded address replaces the configured bind, a reload moves
// the generation, and readiness is the state's flag.
TEST(ServiceView, ReadsTheLiveState) {
  auto config = one_listener("127.0.0.1:0");
  config.listeners.push_back(listener("b", "[::1]:0"));
  auto prepared = prepare(std::make_shared<const config::CompiledConfig>(config), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  const auto view = make_service_view(prepared->state);

  auto status = view->status();
  EXPECT_FALSE(status.readiness);
  EXPECT_FALSE(view->ready());
  EXPECT_EQ(status.generation, 0u);
  EXPECT_EQ(status.listener_count, 2u);
  ASSERT_EQ(status.listeners.size(), 2u);
  EXPECT_EQ(status.listeners[0].local_addr, Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(status.listeners[1].local_addr, Endpoint(boost::asio::ip::make_address("::1"), 0));
  EXPECT_EQ(status.listeners[0].protocols, (std::vector<std::string>{"http", "socks5"}));

  const Endpoint bound(boost::asio::ip::make_address("127.0.0.1"), 4321);
  *prepared->state->listener_addresses.lock() = {bound, std::nullopt};
  prepared->state->ready.store(true);
  const auto addresses = view->bound_addresses();
  ASSERT_EQ(addresses.listeners.size(), 2u);
  EXPECT_EQ(addresses.listeners[0], std::make_pair(std::string("a"), bound));
  EXPECT_FALSE(addresses.admin);
  EXPECT_TRUE(view->ready());

  ASSERT_TRUE(std::holds_alternative<ReloadOutcome::Applied>(reload(*prepared->state, config).value));
  EXPECT_EQ(view->generation(), 1u);
  EXPECT_EQ(view->status().generation, 1u);
  EXPECT_NE(view->metrics_text().find("oxbrow_"), std::string::npos);
}

// The admin view reports a transparent listener's capability from the probe the listener was
// bound by, so the two never disagree (with only nftables loaded, the packet-filter table list
// alone says "kernel unsupported" while the listener works).
TEST(ServiceView, TransparentCapabilityIsTheListenersOwnProbe) {
  for (const CapabilityStatus status :
       {CapabilityStatus::Available, CapabilityStatus::MissingPrivilege, CapabilityStatus::KernelUnsupported}) {
    SCOPED_TRACE(to_string(status));
    auto config = one_listener("127.0.0.1:0");
    config.listeners[0].transparent = config::TransparentSpec{"redir", true};
    Seams seams;
    seams.redirect_probe = [status] { return status; };
    auto prepared = prepare(std::make_shared<const config::CompiledConfig>(config), std::nullopt, std::nullopt, seams);
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    const auto listeners = make_service_view(prepared->state)->admin_view().listeners;
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].mode, "transparent");
    EXPECT_EQ(listeners[0].capability_status, std::string(to_string(status)));
    EXPECT_EQ(listeners[0].original_dst_support, status == CapabilityStatus::Available);
  }
}

// The admin pages share the installed configuration's static routes, bodies and all, rather than
// taking a copy of them for every request: one copy serves every answer however long it takes.
TEST(ServiceView, StaticRoutesAreTheConfigurationsOwn) {
  auto config = one_listener("127.0.0.1:0");
  config.admin = config::AdminSettings{};
  config.admin->static_content = {{"/big", "text/plain", std::string(1 << 20, 'x')}};
  auto prepared = prepare(std::make_shared<const config::CompiledConfig>(config), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  const auto view = make_service_view(prepared->state);
  const auto routes = view->admin_view().static_routes;
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes.get(), &prepared->state->current_snapshot()->admin->static_content);
  EXPECT_EQ(view->admin_view().static_routes, routes);
}

}  // namespace
}  // namespace oxbrow::runtime
