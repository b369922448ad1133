/*
 * Runs the four schedulers over hand-built candidate lists and checks whom they pick and when
 * their counters move. select takes an enabled member in an eligible health state, while
 * select_any asks only for the enabled flag. The round-robin and least-connections schedulers keep
 * a counter that sets the position or breaks ties, so expected picks depend on earlier calls on
 * the same object. The later tests cover the WyRand generator, the text names and the factory.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "routing/scheduler.hpp"
#include "support.hpp"

namespace oxbrow::routing {
namespace {

using testing::make_group;
using testing::make_upstream;
using testing::request_to;
using testing::target;

// The group has no members because the schedulers choose from the candidate list passed to each
// call. Its own scheduler is not used here either.
struct Fixture {
  UpstreamGroupEntry group = make_group("g", {});
  RouteRequest req = request_to(target("example.com:443"));
};

std::string id_of(const UpstreamPtr& u) { return u ? u->id : "none"; }

TEST(Schedulers, EmptyCandidatesGiveNothingAndMoveNoCounter) {
  Fixture f;
  for (auto kind : {SchedulerKind::FirstAvailable, SchedulerKind::RoundRobin, SchedulerKind::Random,
                    SchedulerKind::LeastConnections}) {
    auto s = new_scheduler(kind);
    EXPECT_EQ(s->select(f.group, {}, f.req), nullptr) << to_string(kind);
    EXPECT_EQ(s->select_any(f.group, {}, f.req), nullptr) << to_string(kind);
    EXPECT_EQ(s->peek(f.group, {}, f.req), nullptr) << to_string(kind);
  }
  RoundRobinScheduler rr;
  LeastConnectionsScheduler lc;
  // A list without an eligible member has to act like an empty one: no pick and no counter step,
  // or failed attempts would shift the rotation.
  const std::vector<UpstreamPtr> none_eligible = {make_upstream("x", HealthState::Unhealthy)};
  rr.select(f.group, {}, f.req);
  rr.select(f.group, none_eligible, f.req);
  lc.select(f.group, {}, f.req);
  lc.select(f.group, none_eligible, f.req);
  EXPECT_EQ(rr.counter.load(), 0u);
  EXPECT_EQ(lc.counter.load(), 0u);
}

TEST(Schedulers, DisabledFlagIsNeverReturned) {
  Fixture f;
  // The health state is good and only the flag is off, so this isolates the flag. It binds
  // select_any too, which otherwise ignores health.
  const std::vector<UpstreamPtr> c = {make_upstream("off", HealthState::Healthy, false)};
  for (auto kind : {SchedulerKind::FirstAvailable, SchedulerKind::RoundRobin, SchedulerKind::Random,
                    SchedulerKind::LeastConnections}) {
    auto s = new_scheduler(kind);
    EXPECT_EQ(s->select(f.group, c, f.req), nullptr) << to_string(kind);
    EXPECT_EQ(s->select_any(f.group, c, f.req), nullptr) << to_string(kind);
    EXPECT_EQ(s->peek(f.group, c, f.req), nullptr) << to_string(kind);
  }
}

TEST(FirstAvailable, SelectSkipsIneligibleSelectAnyOnlyNeedsEnabled) {
  Fixture f;
  FirstAvailableScheduler s;
  const std::vector<UpstreamPtr> c = {make_upstream("off", HealthState::Healthy, false),
                                      make_upstream("sick", HealthState::Unhealthy),
                                      make_upstream("gone", HealthState::Disabled), make_upstream("ok")};
  EXPECT_EQ(id_of(s.select(f.group, c, f.req)), "ok");
  EXPECT_EQ(id_of(s.peek(f.group, c, f.req)), "ok");
  // "off" has its flag cleared and is passed over. "sick" is the first enabled member, and its
  // health does not matter to select_any.
  EXPECT_EQ(id_of(s.select_any(f.group, c, f.req)), "sick");
}

TEST(RoundRobin, RotatesAndPeekNamesTheNextSelect) {
  Fixture f;
  RoundRobinScheduler s;
  const std::vector<UpstreamPtr> c = {make_upstream("A"), make_upstream("B"), make_upstream("C")};
  std::string seen;
  for (int i = 0; i < 7; ++i) {
    const auto peeked = s.peek(f.group, c, f.req);
    // A second peek gives the same answer, which shows that peek leaves the counter alone. Only
    // select moves on.
    EXPECT_EQ(s.peek(f.group, c, f.req), peeked);
    const auto chosen = s.select(f.group, c, f.req);
    EXPECT_EQ(chosen, peeked);
    seen += id_of(chosen);
  }
  EXPECT_EQ(seen, "ABCABCA");
}

// select counts the counter among eligible candidates, peek in the whole list.
TEST(RoundRobin, PeekAndSelectDifferWhenSomeAreIneligible) {
  Fixture f;
  const std::vector<UpstreamPtr> c = {make_upstream("A", HealthState::Unhealthy), make_upstream("B"),
                                      make_upstream("C")};
  struct Case {
    uint64_t counter;
    const char* select;
    const char* peek;
  };
  // With B and C eligible, select takes the counter mod 2: 3 gives index 1, which is C. peek
  // starts at the counter mod 3 in the full list and walks on to the first eligible member: 3
  // starts at the unhealthy A and reaches B.
  for (const auto& k : std::vector<Case>{{0, "B", "B"}, {1, "C", "B"}, {2, "B", "C"}, {3, "C", "B"}}) {
    // Two schedulers start from the same counter, so the step made by select cannot influence the
    // peek under test.
    RoundRobinScheduler peek_side, select_side;
    peek_side.counter = k.counter;
    select_side.counter = k.counter;
    EXPECT_EQ(id_of(peek_side.peek(f.group, c, f.req)), k.peek) << k.counter;
    EXPECT_EQ(peek_side.counter.load(), k.counter);
    EXPECT_EQ(id_of(select_side.select(f.group, c, f.req)), k.select) << k.counter;
    EXPECT_EQ(select_side.counter.load(), k.counter + 1);
  }
}

TEST(RoundRobin, SelectAnySharesTheCounterAndSeesEnabledMembers) {
  Fixture f;
  RoundRobinScheduler s;
  const std::vector<UpstreamPtr> c = {make_upstream("A", HealthState::Unhealthy),
                                      make_upstream("B", HealthState::Disabled),
                                      make_upstream("C", HealthState::Healthy, false)};
  // C has its flag off, so the rotation covers A and B only: counters 0, 1 and 2 give A, B, A. The
  // following select finds nobody eligible and leaves the counter at 3.
  EXPECT_EQ(id_of(s.select_any(f.group, c, f.req)), "A");
  EXPECT_EQ(id_of(s.select_any(f.group, c, f.req)), "B");
  EXPECT_EQ(id_of(s.select_any(f.group, c, f.req)), "A");
  EXPECT_EQ(s.counter.load(), 3u);
  EXPECT_EQ(s.select(f.group, c, f.req), nullptr);
  EXPECT_EQ(s.counter.load(), 3u);
}

TEST(RoundRobin, CounterWrapsAtTwoToThe64) {
  Fixture f;
  RoundRobinScheduler s;
  // Unsigned overflow is well defined and simply restarts at 0. As 2^64 is not a multiple of 3, A
  // comes up twice in a row at the wrap, and B follows.
  s.counter = ~uint64_t{0};
  const std::vector<UpstreamPtr> c = {make_upstream("A"), make_upstream("B"), make_upstream("C")};
  EXPECT_EQ(id_of(s.peek(f.group, c, f.req)), "A");  // (2^64 - 1) mod 3 == 0
  EXPECT_EQ(id_of(s.select(f.group, c, f.req)), "A");
  EXPECT_EQ(id_of(s.select(f.group, c, f.req)), "A");  // wrapped to 0
  EXPECT_EQ(id_of(s.select(f.group, c, f.req)), "B");
}

TEST(LeastConnections, LeastLoadedWithRotatedTies) {
  Fixture f;
  LeastConnectionsScheduler s;
  auto a = make_upstream("A");
  auto b = make_upstream("B");
  auto c = make_upstream("C");
  // Load is active plus in_flight, so A carries 2 while B and C carry 1 each. The tie between B
  // and C is broken by the counter mod 2, which gives B, C, B, C for 0 to 3.
  a->active = 1;
  a->in_flight = 1;
  b->active = 1;
  c->in_flight = 1;
  const std::vector<UpstreamPtr> list = {a, b, c};
  std::string seen;
  for (int i = 0; i < 4; ++i) seen += id_of(s.select(f.group, list, f.req));
  EXPECT_EQ(seen, "BCBC");
  // peek is select: it advances the tie-break counter too.
  EXPECT_EQ(id_of(s.peek(f.group, list, f.req)), "B");
  EXPECT_EQ(id_of(s.select(f.group, list, f.req)), "C");
  EXPECT_EQ(s.counter.load(), 6u);
  // Load changes the pick at once; ineligible members never count.
  b->active = 5;
  c->active = 5;
  // B now has load 5 and C has 5 + 1 = 6, so A wins with 2 and no tie is involved.
  EXPECT_EQ(id_of(s.select(f.group, list, f.req)), "A");
  auto idle_but_sick = make_upstream("D", HealthState::Unhealthy);
  const std::vector<UpstreamPtr> with_sick = {a, idle_but_sick};
  EXPECT_EQ(id_of(s.select(f.group, with_sick, f.req)), "A");
  // D has load 0 against 2 for A, but only select_any may take an unhealthy member.
  EXPECT_EQ(id_of(s.select_any(f.group, with_sick, f.req)), "D");
}

TEST(Random, SingleCandidateAndUniformity) {
  Fixture f;
  auto s = new_scheduler(SchedulerKind::Random);
  const std::vector<UpstreamPtr> one = {make_upstream("only")};
  for (int i = 0; i < 50; ++i) EXPECT_EQ(id_of(s->select(f.group, one, f.req)), "only");
  // There is no index below 0, so the source returns an empty optional instead of a number.
  EXPECT_EQ(ThreadRandomSource().index_below(0), std::nullopt);

  const std::vector<UpstreamPtr> c = {make_upstream("A"), make_upstream("B", HealthState::Unhealthy),
                                      make_upstream("C"), make_upstream("D")};
  std::map<std::string, int> counts;
  for (int i = 0; i < 30000; ++i) ++counts[id_of(s->select(f.group, c, f.req))];
  EXPECT_EQ(counts.count("B"), 0u);
  // Three eligible members share 30000 draws, about 10000 each. The standard deviation is about
  // 82, so the margin of 1000 is far too wide for a fair generator to fail by chance.
  for (const char* id : {"A", "C", "D"}) {
    EXPECT_GT(counts[id], 9000) << id;
    EXPECT_LT(counts[id], 11000) << id;
  }
}

TEST(WyRandGenerator, KnownSequenceAndBounds) {
  // A fixed starting state makes the sequence reproducible, so the exact outputs can be pinned.
  WyRand r{0};
  EXPECT_EQ(r.next(), 0x9a45cd888d59f0d6ULL);
  EXPECT_EQ(r.state, 0x2d358dccaa6c78a5ULL);
  EXPECT_EQ(r.next(), 0x1445b6a189663f5ULL);
  WyRand g{12345};
  // n = 1 leaves 0 as the only result, and 2^63 + 1 is a bound that no longer fits a signed 64-bit
  // integer.
  for (uint64_t n : {1ULL, 2ULL, 3ULL, 7ULL, 1000ULL, (1ULL << 63) + 1}) {
    for (int i = 0; i < 200; ++i) {
      const auto v = g.index_below(n);
      ASSERT_TRUE(v.has_value());
      ASSERT_LT(*v, n);
    }
  }
  for (int i = 0; i < 1000; ++i) {
    const double u = g.unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(WyRandGenerator, EachThreadHasItsOwnState) {
  WyRand* mine = &thread_rng();
  WyRand* theirs = nullptr;
  // join makes the write to theirs visible before it is compared. The pointer is not dereferenced,
  // since the thread that supplied it has ended.
  std::thread([&] { theirs = &thread_rng(); }).join();
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(mine, &thread_rng());
}

TEST(SchedulerKinds, TextsAndFactory) {
  EXPECT_EQ(to_string(SchedulerKind::FirstAvailable), "first-available");
  EXPECT_EQ(to_string(SchedulerKind::LeastConnections), "least-connections");
  EXPECT_EQ(scheduler_kind_from_text("round-robin"), SchedulerKind::RoundRobin);
  EXPECT_EQ(scheduler_kind_from_text("roundrobin"), std::nullopt);
  // The temporary that owns the scheduler lives until the end of the full expression, so the raw
  // pointer is still valid for the cast.
  EXPECT_NE(dynamic_cast<RandomScheduler*>(new_scheduler(SchedulerKind::Random).get()), nullptr);
  EXPECT_NE(dynamic_cast<LeastConnectionsScheduler*>(new_scheduler(SchedulerKind::LeastConnections).get()), nullptr);
  EXPECT_NE(dynamic_cast<FirstAvailableScheduler*>(new_scheduler(SchedulerKind::FirstAvailable).get()), nullptr);
  EXPECT_NE(dynamic_cast<RoundRobinScheduler*>(new_scheduler(SchedulerKind::RoundRobin).get()), nullptr);
}

}  // namespace
}  // namespace oxbrow::routing
