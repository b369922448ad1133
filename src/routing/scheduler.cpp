/*
 * Picks one upstream from a candidate list by one of four policies, and supplies the random
 * numbers for the random one. Each policy passes a test to a shared helper: select and peek want
 * eligible upstreams, while select_any settles for enabled ones. The helpers re-evaluate the test
 * on every pass without locking the list, so health or load can change in between. A null result
 * therefore means that nothing passed or that the picked position vanished during the walk.
 */
#include "routing/scheduler.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "routing/enum_text.hpp"

namespace oxbrow::routing {
namespace {

// Indexed by the SchedulerKind value, so the order has to follow the enumerators.
constexpr std::array<std::string_view, 4> kKindTexts = {"first-available", "round-robin", "random",
                                                        "least-connections"};

using u128 = unsigned __int128;

bool eligible(const Upstream& u) { return u.is_eligible(); }
bool enabled(const Upstream& u) { return u.is_enabled(); }
using Test = bool (*)(const Upstream&);

// The count is a snapshot; nth_passing tests the candidates again and may find fewer.
std::size_t count_passing(Candidates candidates, Test test) {
  std::size_t n = 0;
  for (const auto& c : candidates) n += test(*c) ? 1 : 0;
  return n;
}

// The index-th candidate that passes; null when health changed and the walk runs out.
UpstreamPtr nth_passing(Candidates candidates, Test test, uint64_t index) {
  for (const auto& c : candidates) {
    if (!test(*c)) continue;
    if (index == 0) return c;
    --index;
  }
  return nullptr;
}

UpstreamPtr first_passing(Candidates candidates, Test test) { return nth_passing(candidates, test, 0); }

// The counter moves only when something passes, and its remainder selects among the passing
// candidates, not all of them. With a counter of 5 and three passing, 5 % 3 = 2 picks the third.
// The early return also avoids a division by zero.
UpstreamPtr round_robin(std::atomic<uint64_t>& counter, Candidates candidates, Test test) {
  if (candidates.empty()) return nullptr;
  const std::size_t passing = count_passing(candidates, test);
  if (passing == 0) return nullptr;
  return nth_passing(candidates, test, counter.fetch_add(1) % passing);
}

// A count of 0 goes to the source as it is; a source that answers with no index leads to null.
UpstreamPtr random_pick(RandomSource& source, Candidates candidates, Test test) {
  const auto index = source.index_below(count_passing(candidates, test));
  if (!index) return nullptr;
  return nth_passing(candidates, test, *index);
}

// Finds the lowest load, counts the candidates that share it, then rotates among them with the
// counter. Loads of 3, 1 and 1 give least 1 and two ties, so successive calls alternate between
// the second and third while loads stay put.
UpstreamPtr least_loaded(std::atomic<uint64_t>& counter, Candidates candidates, Test test) {
  uint64_t least = std::numeric_limits<uint64_t>::max();
  bool any = false;
  for (const auto& c : candidates) {
    if (!test(*c)) continue;
    any = true;
    least = std::min(least, c->load());
  }
  if (!any) return nullptr;
  uint64_t ties = 0;
  for (const auto& c : candidates) ties += (test(*c) && c->load() == least) ? 1 : 0;
  // Loads may have moved since the first pass so that none equals least any more; without this
  // return the remainder below would divide by zero.
  if (ties == 0) return nullptr;
  uint64_t index = counter.fetch_add(1) % ties;
  for (const auto& c : candidates) {
    if (!test(*c) || c->load() != least) continue;
    if (index == 0) return c;
    --index;
  }
  return nullptr;
}

// Scrambles a value so that nearby inputs, such as close clock readings, give unrelated seeds.
// Each step can be inverted, so different inputs never collapse into one.
uint64_t mix64(uint64_t z) noexcept {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::string_view to_string(SchedulerKind kind) noexcept { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::optional<SchedulerKind> scheduler_kind_from_text(std::string_view text) noexcept {
  return detail::enum_from_text<SchedulerKind>(kKindTexts, text);
}

// Widening before the multiplication keeps the upper half of the product, which is then folded
// into the lower half.
uint64_t WyRand::next() noexcept {
  state += 0x2d358dccaa6c78a5ULL;
  const u128 product = static_cast<u128>(state) * (state ^ 0x8bb84b93962eacc9ULL);
  return static_cast<uint64_t>(product >> 64) ^ static_cast<uint64_t>(product);
}

// Scales a 64-bit draw to 0..n-1 by taking the high half of draw * n. For n = 3, a draw of 2^63
// gives 1.5 * 2^64, so the index is 1.
std::optional<uint64_t> WyRand::index_below(uint64_t n) noexcept {
  if (n == 0) return std::nullopt;
  u128 product = static_cast<u128>(next()) * n;
  if (static_cast<uint64_t>(product) < n) {
    // Equals 2^64 mod n, computed in 64 bits through unsigned wrap-around. Draws whose low half
    // falls below it are repeated so that each index is equally likely; for n = 3 the threshold is
    // 1. The outer test skips this division for draws that cannot need it.
    const uint64_t threshold = (0 - n) % n;
    while (static_cast<uint64_t>(product) < threshold) product = static_cast<u128>(next()) * n;
  }
  return static_cast<uint64_t>(product >> 64);
}

double WyRand::unit() noexcept {
  for (;;) {
    const double r = static_cast<double>(next() >> 1) * 0x1p-63;
    // The 63-bit draw is rounded to a double's 53-bit precision, so the largest values become
    // exactly 1.0. Drawing again keeps the result in [0, 1).
    if (r < 1.0) return r;
  }
}

// One generator per thread, so no lock is needed. The thread id is mixed in so that threads
// starting at the same clock reading get different seeds. The reference must not be handed to
// another thread.
WyRand& thread_rng() noexcept {
  thread_local WyRand rng{mix64(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                mix64(std::hash<std::thread::id>{}(std::this_thread::get_id())))};
  return rng;
}

std::optional<std::size_t> ThreadRandomSource::index_below(std::size_t n) {
  const auto index = thread_rng().index_below(n);
  if (!index) return std::nullopt;
  // The index is below n, itself a size_t, so the narrowing loses nothing.
  return static_cast<std::size_t>(*index);
}

// List order is the priority: a later candidate is chosen only while the ones before it fail the
// test.
UpstreamPtr FirstAvailableScheduler::select(const UpstreamGroupEntry&, Candidates c, const RouteRequest&) {
  return first_passing(c, eligible);
}
UpstreamPtr FirstAvailableScheduler::select_any(const UpstreamGroupEntry&, Candidates c, const RouteRequest&) {
  return first_passing(c, enabled);
}
UpstreamPtr FirstAvailableScheduler::peek(const UpstreamGroupEntry&, Candidates c, const RouteRequest&) {
  return first_passing(c, eligible);
}

UpstreamPtr RoundRobinScheduler::select(const UpstreamGroupEntry&, Candidates c, const RouteRequest&) {
  return round_robin(counter, c, eligible);
}
UpstreamPtr RoundRobinScheduler::select_any(const UpstreamGroupEntry&, Candidates c, const RouteRequest&) {
  return round_robin(counter, c, enabled);
}
// Reads the counter without advancing it, so peeking does not disturb the rotation. The start
// position counts over all candidates, then the walk wraps around once and returns the first
// eligible one: with n = 3 and a counter of 4 it tries indexes 1, 2 and 0.
UpstreamPtr RoundRobinScheduler::peek(const UpstreamGroupEntry&, Candidates c, const RouteRequest&) {
  if (c.empty()) return nullptr;
  const std::size_t n = c.size();
  const std::size_t start = counter.load() % n;
  for (std::size_t k = 0; k < n; ++k) {
    const auto& candidate = c[(start + k) % n];
    if (candidate->is_eligible()) return candidate;
  }
  return nullptr;
}

UpstreamPtr RandomScheduler::select(const UpstreamGroupEntry&, Candidates c, const RouteRequest&) {
  return random_pick(*source_, c, eligible);
}
UpstreamPtr RandomScheduler::select_any(const UpstreamGroupEntry&, Candidates c, const RouteRequest&) {
  return random_pick(*source_, c, enabled);
}
// Makes a fresh draw, so a later select may return a different upstream.
UpstreamPtr RandomScheduler::peek(const UpstreamGroupEntry&, Candidates c, const RouteRequest&) {
  return random_pick(*source_, c, eligible);
}

UpstreamPtr LeastConnectionsScheduler::select(const UpstreamGroupEntry&, Candidates c, const RouteRequest&) {
  return least_loaded(counter, c, eligible);
}
UpstreamPtr LeastConnectionsScheduler::select_any(const UpstreamGroupEntry&, Candidates c, const RouteRequest&) {
  return least_loaded(counter, c, enabled);
}
UpstreamPtr LeastConnectionsScheduler::peek(const UpstreamGroupEntry&, Candidates c, const RouteRequest&) {
  return least_loaded(counter, c, eligible);
}

// Returns a new object on each call, so a scheduler has to be kept between requests for its
// rotation to progress.
std::shared_ptr<Scheduler> new_scheduler(SchedulerKind kind) {
  switch (kind) {
    case SchedulerKind::FirstAvailable:
      return std::make_shared<FirstAvailableScheduler>();
    case SchedulerKind::RoundRobin:
      return std::make_shared<RoundRobinScheduler>();
    case SchedulerKind::Random:
      return std::make_shared<RandomScheduler>(std::make_shared<ThreadRandomSource>());
    case SchedulerKind::LeastConnections:
      return std::make_shared<LeastConnectionsScheduler>();
  }
  // Reached only for a value outside the enumerators, which is treated as round-robin.
  return std::make_shared<RoundRobinScheduler>();
}

}  // namespace oxbrow::routing
