#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "admin/reverse.hpp"
#include "core/log.hpp"

namespace oxbrow::admin {
namespace {

ReverseRegistryEntry entry(const std::string& id, const std::string& bind,
                           std::shared_ptr<protocol::reverse::ReverseServerStats> stats) {
  return ReverseRegistryEntry{bind, std::make_shared<const std::string>(id), std::move(stats)};
}

TEST(ReverseRegistry, ALaterEntryReplacesAnEarlierOneOfTheSameId) {
  ReverseRegistry registry;
  EXPECT_TRUE(registry.snapshot().empty());
  auto first = std::make_shared<protocol::reverse::ReverseServerStats>();
  auto second = std::make_shared<protocol::reverse::ReverseServerStats>();
  first->active_control = 9;
  second->active_streams = 2;
  registry.register_server(entry("b", "127.0.0.1:7000", first));
  registry.register_server(entry("a", "[::1]:7001", std::make_shared<protocol::reverse::ReverseServerStats>()));
  registry.register_server(entry("b", "127.0.0.1:7002", second));
  second->dropped_pending_limit = 4;
  const auto servers = registry.snapshot();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].id, "a");
  EXPECT_EQ(servers[0].control_bind, "[::1]:7001");
  EXPECT_EQ(servers[1].control_bind, "127.0.0.1:7002");
  EXPECT_EQ(servers[1].active_control, 0u);
  EXPECT_EQ(servers[1].active_streams, 2u);
  EXPECT_EQ(servers[1].dropped_pending_limit, 4u) << "counters are read when the copy is taken";
  EXPECT_EQ(first.use_count(), 1) << "the replaced entry let go of its counters";
}

}  // namespace
}  // namespace oxbrow::admin
