/*
 * Checks how a configuration is built into a runtime snapshot, and what one build hands on to the
 * next. A build takes the configuration and the previous snapshot, or null for the first, and
 * gives either a snapshot or the message of the first dangling reference. Upstreams whose settings
 * are unchanged are carried over as the same objects, so their live counters survive, while
 * changed ones start afresh. The last test covers which upstreams get an address for health
 * probes.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "runtime/snapshot.hpp"
#include "support/configs.hpp"

namespace oxbrow::runtime {
namespace {

using namespace oxbrow::runtime::testing;

TEST(RuntimeSnapshot, EmptyConfigurationBuildsGenerationZero) {
  auto snapshot = RuntimeSnapshot::build(config::CompiledConfig{}, nullptr);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)->generation, 0u);
  EXPECT_TRUE((*snapshot)->upstreams.empty());
  EXPECT_TRUE((*snapshot)->routing->rules().empty());
}

TEST(RuntimeSnapshot, DanglingReferencesFailWithTheirMessages) {
  struct Case {
    const char* name;
    config::CompiledConfig config;
    std::string message;
  };
  std::vector<Case> cases;
  {
    config::CompiledConfig c;
    c.upstreams = {upstream("u")};
    // Both groups are invalid. Groups are checked in order and the build stops at the first bad
    // one, so "later" is never reported.
    c.groups = {group("empty", {}), group("later", {"missing"})};
    cases.push_back({"empty group fails before a later group is looked at", c, "group 'empty' has no valid members"});
  }
  {
    config::CompiledConfig c;
    c.upstreams = {upstream("u")};
    c.groups = {group("g", {"u", "x", "y"})};
    cases.push_back({"first unknown member is named", c, "group 'g' references unknown upstream 'x'"});
  }
  {
    config::CompiledConfig c;
    c.upstreams = {upstream("u")};
    c.groups = {group("g", {"u"})};
    // "r1" resolves, so the message has to name the rule that fails and not simply the first one.
    c.rules = {rule_to_group("r1", "g"), rule_to_group("r2", "nope")};
    cases.push_back({"rule to an undefined group", c, "rule 'r2' references unknown group 'nope'"});
  }
  for (const auto& c : cases) {
    auto built = RuntimeSnapshot::build(c.config, nullptr);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error(), c.message) << c.name;
  }
}

TEST(RuntimeSnapshot, UnchangedUpstreamsKeepTheirObjectsAcrossABuild) {
  config::CompiledConfig first;
  first.upstreams = {upstream("a"), upstream("b")};
  // "a" is listed twice on purpose, to see whether repeated members survive the build.
  first.groups = {group("g", {"a", "b", "a"})};
  auto old = RuntimeSnapshot::build(first, nullptr);
  ASSERT_TRUE(old);
  (*old)->upstreams.at("a")->active.store(7);

  config::CompiledConfig second = first;
  // A second hop changes the settings of "b" alone, so "b" must be rebuilt while "a" is carried
  // over with its count of 7.
  second.upstreams[1].chain.hops.push_back(second.upstreams[1].chain.hops.front());
  auto next = RuntimeSnapshot::build(second, old->get());
  ASSERT_TRUE(next);
  // The generation is the previous snapshot's plus one, here 0 + 1.
  EXPECT_EQ((*next)->generation, 1u);
  EXPECT_EQ((*next)->upstreams.at("a"), (*old)->upstreams.at("a"));
  EXPECT_EQ((*next)->upstreams.at("a")->active.load(), 7u);
  EXPECT_NE((*next)->upstreams.at("b"), (*old)->upstreams.at("b"));
  EXPECT_EQ((*next)->upstreams.at("b")->active.load(), 0u);
  const auto* g = (*next)->routing->find_group(routing::UpstreamGroupId("g"));
  ASSERT_NE(g, nullptr);
  // Repeated members are kept and not merged: "a", "b", "a" gives three entries, and the first and
  // third point to the same upstream.
  ASSERT_EQ(g->members->size(), 3u);
  EXPECT_EQ((*g->members)[0], (*g->members)[2]);

  config::CompiledConfig health_changed = second;
  // Health settings belong to the comparison too: a new probe interval alone is enough to replace
  // the object, though address and chain are the same.
  health_changed.upstreams[0].health.interval = std::chrono::seconds(5);
  auto third = RuntimeSnapshot::build(health_changed, next->get());
  ASSERT_TRUE(third);
  EXPECT_NE((*third)->upstreams.at("a"), (*next)->upstreams.at("a"));
}

TEST(RuntimeSnapshot, ProbeAddressesForLiteralEndpointsOnly) {
  // Opened before any upstream is built, so that it can show that literal addresses log nothing
  // and the host name exactly one warning.
  core::log::ScopedCapture capture;
  auto v4 = upstream_from_spec(upstream("v4", "192.0.2.1", 1080));
  ASSERT_TRUE(v4->probe_target);
  EXPECT_EQ(v4->probe_target->address, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 1080));

  auto v6 = upstream_from_spec(upstream("v6", "2001:db8::1", 443));
  ASSERT_TRUE(v6->probe_target) << "IPv6 upstreams are probed too";
  EXPECT_EQ(v6->probe_target->address, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("2001:db8::1"), 443));
  EXPECT_TRUE(capture.events().empty());

  // A host name is not an error: the upstream is still built, only without a probe target.
  auto named = upstream_from_spec(upstream("named", "proxy.example", 8080));
  EXPECT_FALSE(named->probe_target);
  auto warnings = capture.with_message(
      "skipping health probe for hostname endpoint; upstream stays at its initial health state");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("upstream"), "named");
  EXPECT_EQ(warnings[0].field("endpoint"), "proxy.example:8080");
}

}  // namespace
}  // namespace oxbrow::runtime
