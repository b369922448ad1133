/*
 * Builds small routing tables and follows requests through them: decide picks the first matching
 * rule or the default action, and select turns that decision into a direct, rejected or upstream
 * outcome. Router::route goes the whole way on the current table, which replace_table can swap
 * while other threads are routing. An upstream outcome carries a lease that counts in the
 * upstream's in_flight until it is dropped or mark_active moves the unit to active. Two tests use
 * several threads to check the counting and the swap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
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

// Groups are handed over as a plain list of pairs, so two groups with the same ID both reach the
// table, which has to resolve the clash itself.
RoutingTable table_with(std::vector<RouteRule> rules, RouteAction fallback_action,
                        std::vector<UpstreamGroupEntry> groups = {}) {
  std::vector<std::pair<UpstreamGroupId, UpstreamGroupEntry>> entries;
  for (auto& g : groups) {
    // The ID is copied out first because the next line moves the whole group, its ID included,
    // into the entry.
    UpstreamGroupId id = g.id;
    entries.emplace_back(std::move(id), std::move(g));
  }
  return RoutingTable(std::move(rules), std::move(fallback_action), std::move(entries));
}

RouteAction to_group(std::string_view id) { return RouteAction::upstream_group(UpstreamGroupId(id)); }

TEST(Decide, DefaultDirectWithoutRules) {
  const auto table = table_with({}, RouteAction::direct());
  const auto req = request_to(target("example.com:443"));
  const auto decision = table.decide(req);
  EXPECT_EQ(*decision.rule, "default");
  EXPECT_EQ(decision.rule, default_rule_label());
  auto outcome = table.select(decision, req);
  ASSERT_TRUE(outcome.is_direct());
  const auto& d = std::get<RouteOutcome::Direct>(outcome.value);
  EXPECT_EQ(*d.rule, "default");
  // Normal mode and an empty fallback_group tell a direct route that was asked for from one that a
  // failing group fell back to.
  EXPECT_EQ(d.mode, SelectionMode::Normal);
  EXPECT_FALSE(d.fallback_group.has_value());
}

TEST(Decide, FirstMatchingRuleWins) {
  const auto table = table_with(
      {
          rule("miss", testing::host_suffix("other.org"), RouteAction::reject(core::RejectReason::AccessDenied)),
          rule("first", testing::host_suffix("example.com"), RouteAction::reject(core::RejectReason::Blocked)),
          rule("second", Matcher::always(), RouteAction::direct()),
      },
      RouteAction::direct());
  const auto req = request_to(domain_target("www.example.com", 443));
  const auto decision = table.decide(req);
  // "miss" does not match the host, while "first" and "second" both do. The list order alone
  // decides, so the catch-all rule must come last.
  EXPECT_EQ(*decision.rule, "first");
  auto outcome = table.select(decision, req);
  ASSERT_TRUE(outcome.is_rejected());
  const auto& why = std::get<RouteOutcome::RuleReject>(std::get<RouteOutcome::Rejected>(outcome.value).reason);
  EXPECT_EQ(why.reason, core::RejectReason::Blocked);
  EXPECT_EQ(*why.rule, "first");
}

// A reject rule on a network also holds when the client names the address as a domain.
TEST(Decide, RejectRuleOnNetworkCatchesAddressSentAsName) {
  Router router(table_with({rule("no-private", Matcher(match::DestinationCidr{*IpNetwork::parse("10.0.0.0/8")}),
                                 RouteAction::reject(core::RejectReason::AccessDenied))},
                           RouteAction::direct()));
  for (const char* name : {"10.0.0.1", "10.255.0.9"}) {
    RouteRequest req = request_to(domain_target(name, 80));
    req.protocol = core::InboundProtocol::Socks5;
    auto outcome = router.route(req);
    ASSERT_TRUE(outcome.is_rejected()) << name;
    const auto& why = std::get<RouteOutcome::RuleReject>(std::get<RouteOutcome::Rejected>(outcome.value).reason);
    EXPECT_EQ(why.reason, core::RejectReason::AccessDenied);
    EXPECT_EQ(*why.rule, "no-private");
  }
  EXPECT_TRUE(router.route(request_to(domain_target("10.0.0.1.example", 80))).is_direct());
  EXPECT_TRUE(router.route(request_to(domain_target("11.0.0.1", 80))).is_direct());
}

TEST(Select, UnknownGroupIsRejected) {
  // Building a table with a dangling group ID succeeds and the gap shows only in select. The
  // request is then rejected and does not slip through to the direct default action.
  const auto table = table_with({rule("r", Matcher::always(), to_group("missing"))}, RouteAction::direct());
  const auto req = request_to(target("example.com:443"));
  auto outcome = table.select(table.decide(req), req);
  ASSERT_TRUE(outcome.is_rejected());
  const auto* unknown =
      std::get_if<RouteOutcome::UnknownGroup>(&std::get<RouteOutcome::Rejected>(outcome.value).reason);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->group.text(), "missing");
}

TEST(Select, LaterGroupWithSameIdReplacesEarlier) {
  auto a = make_upstream("a");
  auto b = make_upstream("b");
  const auto table = table_with({}, to_group("g"), {make_group("g", {a}), make_group("g", {b})});
  const auto req = request_to(target("example.com:443"));
  auto outcome = table.select(table.decide(req), req);
  ASSERT_TRUE(outcome.is_upstream());
  EXPECT_EQ(std::get<RouteOutcome::Upstream>(outcome.value).upstream_id, "b");
}

// What a group whose members are all ineligible does, by fallback and by enabled flags.
TEST(Select, FallbackMatrix) {
  enum class Expect { Direct, Rejected, UpstreamU1, UpstreamU2 };
  struct Case {
    const char* name;
    GroupFallback fallback;
    HealthState s1;
    bool e1;
    HealthState s2;
    bool e2;
    Expect expected;
  };
  using H = HealthState;
  // Two kinds of "disabled" meet here: the health state Disabled and the enabled flag, given as e1
  // and e2. UseUnhealthy forgives the state but not the flag. With u1 Healthy and flag off, and u2
  // in state Disabled and flag on, u2 is chosen. If both flags are off, UseUnhealthy rejects,
  // while Direct still goes direct.
  const std::vector<Case> cases = {
      {"reject, all unhealthy", GroupFallback::Reject, H::Unhealthy, true, H::Disabled, true, Expect::Rejected},
      {"direct, all unhealthy", GroupFallback::Direct, H::Unhealthy, true, H::Unhealthy, true, Expect::Direct},
      {"use-unhealthy picks enabled unhealthy", GroupFallback::UseUnhealthy, H::Unhealthy, true, H::Unhealthy, true,
       Expect::UpstreamU1},
      {"use-unhealthy picks health-disabled but enabled", GroupFallback::UseUnhealthy, H::Healthy, false, H::Disabled,
       true, Expect::UpstreamU2},
      {"use-unhealthy with nothing enabled", GroupFallback::UseUnhealthy, H::Unhealthy, false, H::Healthy, false,
       Expect::Rejected},
      {"direct with nothing enabled", GroupFallback::Direct, H::Healthy, false, H::Healthy, false, Expect::Direct},
      {"suspect is still eligible", GroupFallback::Reject, H::Unhealthy, true, H::Suspect, true, Expect::UpstreamU2},
      {"recovering is still eligible", GroupFallback::Direct, H::Recovering, true, H::Unhealthy, true,
       Expect::UpstreamU1},
      {"unknown is eligible", GroupFallback::Reject, H::Disabled, true, H::Unknown, true, Expect::UpstreamU2},
  };
  for (const auto& c : cases) {
    auto u1 = make_upstream("u1", c.s1, c.e1);
    auto u2 = make_upstream("u2", c.s2, c.e2);
    // FirstAvailable makes the pick predictable: u1 wins whenever both members qualify.
    const auto table = table_with({rule("to-g", Matcher::always(), to_group("g"))}, RouteAction::direct(),
                                  {make_group("g", {u1, u2}, SchedulerKind::FirstAvailable, c.fallback)});
    const auto req = request_to(target("example.com:443"));
    auto outcome = table.select(table.decide(req), req);
    switch (c.expected) {
      case Expect::Direct: {
        ASSERT_TRUE(outcome.is_direct()) << c.name;
        const auto& d = std::get<RouteOutcome::Direct>(outcome.value);
        // The table's default action is direct as well, so the outcome type alone proves little.
        // The mode, the group and the rule "to-g" show that the group's fallback produced it.
        EXPECT_EQ(d.mode, SelectionMode::DirectFallback) << c.name;
        ASSERT_TRUE(d.fallback_group.has_value()) << c.name;
        EXPECT_EQ(d.fallback_group->text(), "g") << c.name;
        EXPECT_EQ(*d.rule, "to-g") << c.name;
        break;
      }
      case Expect::Rejected: {
        ASSERT_TRUE(outcome.is_rejected()) << c.name;
        const auto* none =
            std::get_if<RouteOutcome::NoEligibleUpstream>(&std::get<RouteOutcome::Rejected>(outcome.value).reason);
        ASSERT_NE(none, nullptr) << c.name;
        EXPECT_EQ(none->group.text(), "g");
        break;
      }
      case Expect::UpstreamU1:
      case Expect::UpstreamU2: {
        ASSERT_TRUE(outcome.is_upstream()) << c.name;
        const auto& u = std::get<RouteOutcome::Upstream>(outcome.value);
        // The expected mode follows from the chosen member's health state. Suspect counts as
        // eligible and gives Normal, while Unhealthy or Disabled can be chosen only through the
        // fallback and gives UnhealthyFallback.
        const bool eligible_pick = is_eligible_state(c.expected == Expect::UpstreamU1 ? c.s1 : c.s2);
        EXPECT_EQ(u.upstream_id, c.expected == Expect::UpstreamU1 ? "u1" : "u2") << c.name;
        EXPECT_EQ(u.mode, eligible_pick ? SelectionMode::Normal : SelectionMode::UnhealthyFallback) << c.name;
        EXPECT_EQ(u.group.text(), "g");
        EXPECT_EQ(*u.rule, "to-g");
        EXPECT_EQ(u.chain, (c.expected == Expect::UpstreamU1 ? u1 : u2)->chain);
        break;
      }
    }
  }
}

// A scheduler that sees no candidate although the table found one: health changed between
// the two reads.
class EmptyScheduler final : public Scheduler {
 public:
  UpstreamPtr select(const UpstreamGroupEntry&, Candidates, const RouteRequest&) override { return nullptr; }
  UpstreamPtr select_any(const UpstreamGroupEntry&, Candidates, const RouteRequest&) override { return nullptr; }
  UpstreamPtr peek(const UpstreamGroupEntry&, Candidates, const RouteRequest&) override { return nullptr; }
};

TEST(Select, SchedulerReturningNothing) {
  auto healthy = make_upstream("h", HealthState::Healthy);
  auto sick = make_upstream("s", HealthState::Unhealthy);
  auto group_of = [](UpstreamPtr u, GroupFallback f) {
    auto g = make_group("g", {std::move(u)}, SchedulerKind::RoundRobin, f);
    // Only the scheduler object is swapped. The group keeps its RoundRobin kind, and the table
    // calls the object.
    g.scheduler = std::make_shared<EmptyScheduler>();
    return g;
  };
  const auto req = request_to(target("example.com:443"));
  // Eligible members but no pick: rejected, and the Direct fallback is not consulted.
  const auto t1 = table_with({}, to_group("g"), {group_of(healthy, GroupFallback::Direct)});
  EXPECT_TRUE(t1.select(t1.decide(req), req).is_rejected());
  // UseUnhealthy with no pick takes the first enabled member.
  const auto t2 = table_with({}, to_group("g"), {group_of(sick, GroupFallback::UseUnhealthy)});
  // The member is unhealthy, so the table goes to the fallback, where the scheduler again returns
  // nothing. The table then picks from the list itself.
  auto outcome = t2.select(t2.decide(req), req);
  ASSERT_TRUE(outcome.is_upstream());
  EXPECT_EQ(std::get<RouteOutcome::Upstream>(outcome.value).upstream_id, "s");
}

// Follows one unit of load through a lease's life. Routing adds it to in_flight, and dropping the
// lease takes it off again. mark_active shifts it to active, and from then on the caller has to
// subtract it when the connection ends.
TEST(Lease, CountersFollowTheConnection) {
  auto u = make_upstream("u", HealthState::Healthy);
  Router router(table_with({}, to_group("g"), {make_group("g", {u})}));
  const auto req = request_to(target("example.com:443"));
  {
    auto outcome = router.route(req);
    ASSERT_TRUE(outcome.is_upstream());
    EXPECT_EQ(u->in_flight.load(), 1u);
    EXPECT_EQ(u->active.load(), 0u);
  }
  EXPECT_EQ(u->in_flight.load(), 0u);  // dropped before being established

  auto outcome = router.route(req);
  auto& lease = std::get<RouteOutcome::Upstream>(outcome.value).lease;
  // The lease in outcome is empty after the move, so the unit still counts once although two lease
  // objects exist.
  UpstreamLease moved = std::move(lease);
  EXPECT_EQ(u->in_flight.load(), 1u);
  auto held = moved.mark_active();
  EXPECT_EQ(held, u);
  EXPECT_EQ(u->in_flight.load(), 0u);
  EXPECT_EQ(u->active.load(), 1u);
  // A second mark_active returns the same upstream but adds nothing, so active stays at 1.
  EXPECT_EQ(moved.mark_active(), u);
  EXPECT_EQ(u->active.load(), 1u);
  { UpstreamLease gone = std::move(moved); }
  // An activated lease has nothing left to give back. If its destructor still subtracted, the
  // unsigned in_flight would wrap below 0 or the live connection would vanish from active.
  EXPECT_EQ(u->in_flight.load(), 0u);
  EXPECT_EQ(u->active.load(), 1u);
  held->active.fetch_sub(1);  // the connection ends

  // Move assignment over a live lease gives the overwritten unit back.
  auto o1 = router.route(req);
  auto o2 = router.route(req);
  EXPECT_EQ(u->in_flight.load(), 2u);
  // Each outcome holds one unit, 2 in total. The assignment releases the unit of o1 and takes over
  // that of o2, whose lease is left empty, so 1 remains.
  std::get<RouteOutcome::Upstream>(o1.value).lease = std::move(std::get<RouteOutcome::Upstream>(o2.value).lease);
  EXPECT_EQ(u->in_flight.load(), 1u);
}

TEST(Lease, ConcurrentRoutesReturnToBaseline) {
  auto a = make_upstream("a", HealthState::Healthy);
  auto b = make_upstream("b", HealthState::Suspect);
  Router router(table_with({}, to_group("g"), {make_group("g", {a, b}, SchedulerKind::LeastConnections)}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads may still be starting.
    threads.emplace_back([&, t] {
      const auto req = request_to(target("example.com:443"));
      for (int i = 0; i < 2000; ++i) {
        auto outcome = router.route(req);
        // Loads moving under a least-connections pass may leave it without a pick.
        auto* up = std::get_if<RouteOutcome::Upstream>(&outcome.value);
        // About a third of the attempts end here, for example i = 2 in thread 1. The outcome is
        // destroyed at the end of the iteration, which returns its in_flight unit.
        if (!up || (i + t) % 3 == 0) continue;  // abandoned attempt
        // The unit moves to active and is subtracted by hand right after, as a closing connection
        // would do. The emptied lease then changes nothing when it is destroyed.
        auto held = up->lease.mark_active();
        held->active.fetch_sub(1);
      }
    });
  }
  // Both counters must be back at zero, and only after all threads are joined are the values
  // final.
  for (auto& th : threads) th.join();
  for (const auto& u : {a, b}) {
    EXPECT_EQ(u->in_flight.load(), 0u) << u->id;
    EXPECT_EQ(u->active.load(), 0u) << u->id;
  }
}

// Each table sends everything through a rule, a group and an upstream of the same
// generation; a mixed outcome would show a torn read.
TEST(Router, ReplaceNeverTearsADecision) {
  // Generation 7, for instance, gives rule "r7", group "g7" and upstream "u7", so the three parts
  // of an outcome can be checked against each other.
  auto table_for = [](int gen) {
    const std::string g = "g" + std::to_string(gen);
    return table_with({rule("r" + std::to_string(gen), Matcher::always(), to_group(g))}, RouteAction::direct(),
                      {make_group(g, {make_upstream("u" + std::to_string(gen), HealthState::Healthy)})});
  };
  Router router(table_for(0));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<long> routed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      const auto req = request_to(target("example.com:443"));
      while (!stop.load()) {
        auto outcome = router.route(req);
        const auto* up = std::get_if<RouteOutcome::Upstream>(&outcome.value);
        // Every table has one healthy upstream behind a catch-all rule, so an outcome without an
        // upstream is counted as torn too.
        if (!up) {
          ++torn;
          continue;
        }
        // Drops the leading "r", so "r12" yields "12" to compare with the group and the upstream.
        const std::string gen = up->rule->substr(1);
        if (up->group.text() != "g" + gen || up->upstream_id != "u" + gen) ++torn;
        ++routed;
      }
    });
  }
  for (int gen = 1; gen <= 300; ++gen) router.replace_table(table_for(gen));
  while (routed.load() < 1000) std::this_thread::yield();
  // The readers are stopped only after at least 1000 routed requests, so the test cannot pass just
  // because the replacements finished before the readers began.
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(torn.load(), 0);
  // Once replace_table has returned, load gives the new table. The temporary table handle and
  // request live to the end of the full expression, long enough to read the rule.
  EXPECT_EQ(*router.load()->decide(request_to(target("example.com:443"))).rule, "r300");
}

TEST(Router, TableHeldAcrossReplaceStaysValid) {
  Router router(table_with({rule("old", Matcher::always(), RouteAction::direct())}, RouteAction::direct()));
  // load returns a handle that keeps its table alive and unchanged. Someone who decides and
  // selects in two steps should use one handle for both, so that a swap in between cannot mix two
  // tables.
  const auto held = router.load();
  router.replace_table(table_with({rule("new", Matcher::always(), RouteAction::direct())}, RouteAction::direct()));
  const auto req = request_to(target("example.com:443"));
  EXPECT_EQ(*held->decide(req).rule, "old");
  EXPECT_EQ(*router.load()->decide(req).rule, "new");
}

TEST(Texts, ActionsModesAndIds) {
  EXPECT_EQ(RouteAction::direct().debug(), "Direct");
  // Quotes and newlines inside an ID are escaped in the debug text, whereas to_string returns the
  // plain ID.
  EXPECT_EQ(to_group("a\"b").debug(), "UpstreamGroup(UpstreamGroupId(\"a\\\"b\"))");
  EXPECT_EQ(RouteAction::reject(core::RejectReason::Blocked).debug(), "Reject(Blocked)");
  // With true, debug prints one nesting level per line, indented by four spaces, with a comma
  // after each inner value.
  EXPECT_EQ(to_group("g").debug(true), "UpstreamGroup(\n    UpstreamGroupId(\n        \"g\",\n    ),\n)");
  EXPECT_EQ(RouteAction::reject(core::RejectReason::AuthRequired).debug(true), "Reject(\n    AuthRequired,\n)");
  EXPECT_EQ(UpstreamGroupId("x\ny").debug(), "UpstreamGroupId(\"x\\ny\")");
  EXPECT_EQ(UpstreamGroupId("x").to_string(), "x");
  // debug takes an optional mode here and tells an absent value, "None", from a present one
  // wrapped in "Some(...)".
  EXPECT_EQ(debug(std::nullopt), "None");
  EXPECT_EQ(debug(SelectionMode::UnhealthyFallback), "Some(UnhealthyFallback)");
  EXPECT_EQ(to_string(GroupFallback::UseUnhealthy), "use-unhealthy");
  EXPECT_EQ(group_fallback_from_text("direct"), GroupFallback::Direct);
  // The text must match exactly, including case, and anything else gives an empty optional.
  EXPECT_EQ(group_fallback_from_text("Direct"), std::nullopt);
  // Pins the numeric value, so reordering the enumerators or inserting one before UseUnhealthy
  // would fail here.
  EXPECT_EQ(static_cast<int>(GroupFallback::UseUnhealthy), 2);
}

}  // namespace
}  // namespace oxbrow::routing
