/*
 * Checks that explaining a route reports the decision routing would take, and that asking leaves
 * the routing state unchanged. Each test builds a table from rules, a default action and upstream
 * groups, then compares the returned record field by field. Optional fields stay empty where the
 * decision never reached that stage, for example no scheduler for a direct route. Upstreams are
 * shared with the table, so a test can change counters or the enabled flag afterwards and explain
 * again to see the effect.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routing/table.hpp"
#include "support.hpp"

namespace oxbrow::routing {
namespace {

using testing::domain_target;
using testing::make_group;
using testing::make_upstream;
using testing::request_to;
using testing::rule;
using testing::target;

// Sends example.com and the names below it to one group called pool, and everything else direct.
// The id must be the same in the groups list and in the rule, since the rule refers to the group
// only by that id.
RoutingTable one_group_table(std::vector<UpstreamPtr> members, SchedulerKind kind, GroupFallback fallback) {
  std::vector<std::pair<UpstreamGroupId, UpstreamGroupEntry>> groups;
  groups.emplace_back(UpstreamGroupId("pool"), make_group("pool", std::move(members), kind, fallback));
  return RoutingTable({rule("via-pool", testing::host_suffix("example.com"),
                            RouteAction::upstream_group(UpstreamGroupId("pool")))},
                      RouteAction::direct(), std::move(groups));
}

TEST(Explain, DefaultDirect) {
  const RoutingTable table({}, RouteAction::direct(), {});
  auto req = request_to(domain_target("example.org", 80), "front");
  req.transport = RouteTransport::Udp;
  req.protocol = core::InboundProtocol::Socks5;
  const auto e = table.explain(req, 7);
  EXPECT_EQ(e.target, "example.org:80");
  EXPECT_EQ(e.listener, "front");
  EXPECT_EQ(e.protocol, "socks5");
  EXPECT_EQ(e.transport, "udp");
  EXPECT_EQ(e.matched_rule, "default");
  EXPECT_EQ(e.action, "direct");
  EXPECT_FALSE(e.upstream_group || e.scheduler || e.selected_upstream || e.chain);
  EXPECT_TRUE(e.eligible_upstreams.empty());
  // The generation is passed in by the caller and comes back unchanged.
  EXPECT_EQ(e.generation, 7u);
}

TEST(Explain, RejectAndUnknownGroup) {
  // Rule order matters here: the second rule matches every request, so the block rule has to stand
  // before it.
  const RoutingTable table(
      {rule("block", testing::host_suffix("bad.example"), RouteAction::reject(core::RejectReason::Blocked)),
       rule("lost", Matcher::always(), RouteAction::upstream_group(UpstreamGroupId("nowhere")))},
      RouteAction::direct(), {});
  const auto rejected = table.explain(request_to(domain_target("x.bad.example", 443)), 1);
  EXPECT_EQ(rejected.matched_rule, "block");
  EXPECT_EQ(rejected.action, "reject(target address blocked)");
  EXPECT_FALSE(rejected.upstream_group.has_value());

  // An address is not under bad.example, so the catch-all rule takes it. Its group id is not in
  // the empty groups list, yet the explanation still names the group and leaves the scheduler and
  // members empty.
  const auto lost = table.explain(request_to(target("[2001:db8::1]:443")), 1);
  EXPECT_EQ(lost.target, "[2001:db8::1]:443");
  EXPECT_EQ(lost.action, "upstream group nowhere");
  EXPECT_EQ(lost.upstream_group, "nowhere");
  EXPECT_FALSE(lost.scheduler || lost.selected_upstream || lost.chain);
  EXPECT_TRUE(lost.eligible_upstreams.empty());
}

TEST(Explain, RoundRobinListsEveryMemberAndNamesTheNextPickWithoutCounting) {
  auto a = make_upstream("A", HealthState::Healthy);
  auto b = make_upstream("B", HealthState::Unhealthy);
  auto c = make_upstream("C", HealthState::Healthy);
  // Set before the table exists, but read through the shared pointers when explain runs.
  a->active = 3;
  c->in_flight = 2;
  const auto table = one_group_table({a, b, c}, SchedulerKind::RoundRobin, GroupFallback::Reject);
  const auto req = request_to(domain_target("www.example.com", 443));

  const auto e = table.explain(req, 42);
  EXPECT_EQ(e.matched_rule, "via-pool");
  EXPECT_EQ(e.action, "upstream group pool");
  EXPECT_EQ(e.scheduler, "round-robin");
  ASSERT_EQ(e.eligible_upstreams.size(), 3u);
  const auto& listed_b = e.eligible_upstreams[1];
  EXPECT_EQ(listed_b.id, "B");
  EXPECT_EQ(to_string(listed_b.health), "Unhealthy");
  EXPECT_FALSE(listed_b.eligible);
  EXPECT_EQ(e.eligible_upstreams[0].active, 3u);
  EXPECT_EQ(e.eligible_upstreams[2].in_flight, 2u);
  EXPECT_TRUE(e.eligible_upstreams[2].eligible);
  EXPECT_EQ(e.selected_upstream, "A");
  EXPECT_EQ(e.chain, "socks5://A.example:1080");

  // A repeated explain names A again and reserves nothing, which shows that it only peeks at the
  // round-robin position.
  const auto again = table.explain(req, 42);
  EXPECT_EQ(again.selected_upstream, "A");
  EXPECT_EQ(a->in_flight.load(), 0u);
  EXPECT_EQ(c->in_flight.load(), 2u);

  // The pick named is the one routing then makes.
  auto outcome = table.select(table.decide(req), req);
  EXPECT_EQ(std::get<RouteOutcome::Upstream>(outcome.value).upstream_id, "A");
  // The real selection moved the round-robin position past A. B is Unhealthy and is skipped, so C
  // comes next.
  EXPECT_EQ(table.explain(req, 42).selected_upstream, "C");
}

TEST(Explain, AllUnhealthyByFallback) {
  auto a = make_upstream("A", HealthState::Unhealthy);
  auto b = make_upstream("B", HealthState::Unhealthy);
  const auto req = request_to(domain_target("example.com", 443));

  const auto direct = one_group_table({a, b}, SchedulerKind::RoundRobin, GroupFallback::Direct).explain(req, 0);
  // Both members are listed although neither is eligible. With the Direct fallback the group
  // yields no upstream, so no chain is reported either.
  EXPECT_EQ(direct.eligible_upstreams.size(), 2u);
  EXPECT_FALSE(direct.selected_upstream || direct.chain);

  const auto table = one_group_table({a, b}, SchedulerKind::RoundRobin, GroupFallback::UseUnhealthy);
  const auto picked = table.explain(req, 0);
  EXPECT_EQ(picked.selected_upstream, "A");
  EXPECT_EQ(picked.chain, "socks5://A.example:1080");

  // UseUnhealthy overlooks bad health but not the enabled flag, so with both members off there is
  // nothing left to pick.
  a->enabled = false;
  b->enabled = false;
  const auto none = table.explain(req, 0);
  EXPECT_FALSE(none.selected_upstream.has_value());
}

TEST(Explain, UseUnhealthyFallsBackToFirstEnabledWhenPeekFindsNone) {
  // Round-robin peek only names eligible members, so among Unhealthy ones it finds none.
  auto a = make_upstream("A", HealthState::Disabled, false);
  auto b = make_upstream("B", HealthState::Unhealthy);
  auto c = make_upstream("C", HealthState::Unhealthy);
  const auto e = one_group_table({a, b, c}, SchedulerKind::RoundRobin, GroupFallback::UseUnhealthy)
                     .explain(request_to(domain_target("example.com", 443)), 0);
  // A is first in the list but not enabled, so the fallback passes over it and takes B.
  EXPECT_EQ(e.selected_upstream, "B");
}

}  // namespace
}  // namespace oxbrow::routing
