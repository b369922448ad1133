/*
 * Exercises how probe results move an upstream between health states, and how the background tasks
 * that produce those results are timed, limited and stopped. The first tests feed successes and
 * failures straight into an upstream. The fixture tests run real probe tasks on a single-threaded
 * loop whose sleeps follow a manual clock, so a test waits until the tasks are asleep, advances
 * the clock, then runs the loop until the result shows. The last test repeats the cycle with real
 * time on several threads. Health lives in the upstream, so it outlasts the probe set that changed
 * it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "routing/health.hpp"
#include "support.hpp"
#include "support/loopback.hpp"

namespace oxbrow::routing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using H = HealthState;

// ---------------------------------------------------------------------------------------------
// State transitions

struct Step {
  bool success;
  H expected;
};

// The steps of one case go to the same upstream in order, so the success and failure counts carry
// from step to step.
struct TransitionCase {
  const char* name;
  H initial;
  uint32_t failures_to_unhealthy;
  uint32_t successes_to_healthy;
  std::vector<Step> steps;
};

TEST(HealthTransitions, Table) {
  // In the third case, with limits of 3 failures and 2 successes, two failures are followed by a
  // success that resets the failure count. Two more failures therefore only reach 2 and the state
  // stays Suspect, where a running total would have hit 3. The last two successes then make it
  // Healthy. From Unhealthy, the first success leads to Recovering even when one success is
  // enough.
  const std::vector<TransitionCase> cases = {
      {"one success needed still passes through recovering", H::Unhealthy, 3, 1,
       {{true, H::Recovering}, {true, H::Healthy}}},
      {"three failures from healthy", H::Healthy, 3, 2,
       {{false, H::Suspect}, {false, H::Suspect}, {false, H::Unhealthy}, {false, H::Unhealthy}}},
      {"a success resets failures but suspect waits for two", H::Healthy, 3, 2,
       {{false, H::Suspect}, {false, H::Suspect}, {true, H::Suspect}, {false, H::Suspect}, {false, H::Suspect},
        {true, H::Suspect}, {true, H::Healthy}}},
      {"recovering falls back on one failure", H::Unhealthy, 3, 3,
       {{true, H::Recovering}, {true, H::Recovering}, {false, H::Unhealthy}, {true, H::Recovering},
        {true, H::Recovering}, {true, H::Healthy}}},
      {"unknown needs the full success count", H::Unknown, 3, 2, {{true, H::Unknown}, {true, H::Healthy}}},
      {"unknown turns suspect on first failure", H::Unknown, 2, 2, {{false, H::Suspect}, {false, H::Unhealthy}}},
      {"single failure threshold", H::Unknown, 1, 2, {{false, H::Unhealthy}}},
      {"disabled never changes", H::Disabled, 1, 1,
       {{true, H::Disabled}, {false, H::Disabled}, {true, H::Disabled}}},
      {"healthy stays healthy on success", H::Healthy, 3, 2, {{true, H::Healthy}}},
  };
  for (const auto& c : cases) {
    HealthConfig config;
    config.failures_to_unhealthy = c.failures_to_unhealthy;
    config.successes_to_healthy = c.successes_to_healthy;
    // A new upstream for each case keeps counts from leaking into the next one.
    auto u = testing::make_upstream("u", c.initial, true, config);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto got = c.steps[i].success ? u->record_success(1ms) : u->record_failure("refused");
      EXPECT_EQ(got, c.steps[i].expected) << c.name << " step " << i;
      // The state returned by the record call must also be the one stored.
      EXPECT_EQ(u->health_state(), got);
    }
  }
}

TEST(HealthTransitions, StatusFields) {
  auto u = testing::make_upstream("u");
  EXPECT_FALSE(u->health().last_check.has_value());
  u->record_failure("timeout");
  auto s = u->health();
  EXPECT_EQ(s.last_error, "timeout");
  EXPECT_EQ(s.consecutive_failures, 1u);
  // A failure stamps the check time but gives no latency, and the success fields stay empty until
  // a success occurs.
  EXPECT_TRUE(s.last_failure && s.last_check && !s.last_success && !s.last_latency);
  u->record_success(7ms);
  s = u->health();
  EXPECT_FALSE(s.last_error.has_value());
  EXPECT_EQ(s.last_latency, std::chrono::nanoseconds(7ms));
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_EQ(s.consecutive_successes, 1u);
  // A success clears the error text but keeps the time of the last failure, so both times are now
  // set.
  EXPECT_TRUE(s.last_success && s.last_failure);
  EXPECT_EQ(*s.last_check, *s.last_success);
  u->record_failure("other");
  // A failure drops the latency of the earlier success, so an old measurement is not shown beside
  // a new error.
  EXPECT_FALSE(u->health().last_latency.has_value());
  EXPECT_EQ(u->health().last_error, "other");
}

TEST(HealthTransitions, NamesAndEligibility) {
  const std::vector<std::pair<H, const char*>> names = {{H::Unknown, "Unknown"},     {H::Healthy, "Healthy"},
                                                        {H::Suspect, "Suspect"},     {H::Unhealthy, "Unhealthy"},
                                                        {H::Recovering, "Recovering"}, {H::Disabled, "Disabled"}};
  for (const auto& [state, name] : names) {
    EXPECT_EQ(to_string(state), name);
    // Unknown, Suspect and Recovering count as eligible along with Healthy. Only Unhealthy and
    // Disabled are shut out.
    EXPECT_EQ(is_eligible_state(state), state != H::Unhealthy && state != H::Disabled) << name;
  }
  // Being switched off outweighs good health.
  auto off = testing::make_upstream("off", H::Healthy, false);
  EXPECT_FALSE(off->is_eligible());
}

// The second argument is a fraction from 0 up to but not including 1, mapped linearly to a factor
// from 0.8 to 1.2. For 10 s, 0.0 gives 8 s, 0.5 gives 10 s, and the largest double below 1 gives
// just under 12 s.
TEST(Jitter, SpreadsOverTwentyPercent) {
  EXPECT_EQ(jittered_interval(10s, 0.0), std::chrono::nanoseconds(8s));
  EXPECT_EQ(jittered_interval(10s, 0.5), std::chrono::nanoseconds(10s));
  EXPECT_LE(jittered_interval(10s, std::nextafter(1.0, 0.0)), std::chrono::nanoseconds(12s));
  EXPECT_GT(jittered_interval(10s, std::nextafter(1.0, 0.0)), std::chrono::nanoseconds(11999ms));
  // A fraction of 0.99 means a factor of about 1.196, which would overflow the largest duration,
  // so the result is capped there.
  EXPECT_EQ(jittered_interval(std::chrono::nanoseconds::max(), 0.99), std::chrono::nanoseconds::max());
}

// ---------------------------------------------------------------------------------------------
// Probe tasks, driven by a manual clock

// Holds every connect until opened; counts how many are in progress at once.
class GateDialer final : public ProbeDialer {
 public:
  // The timer is set to a time that is never reached, so a held connect ends only by cancellation,
  // either from open_gate or because the probe itself was cancelled. Receiving the error as a
  // tuple instead of an exception lets the code after the wait run in both cases, which keeps the
  // current count right.
  asio::awaitable<core::Result<void, std::string>> connect(tcp::endpoint) override {
    ++started;
    ++current;
    most = std::max(most, current);
    if (!open) {
      const auto ex = co_await asio::this_coro::executor;
      auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      waiting_.push_back(timer);
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    --current;
    co_return core::Result<void, std::string>{};
  }
  // The flag is set first and stays set, so later connects pass straight through. Cancelling only
  // queues the waiting coroutines, which resume when the loop next runs and hold their own
  // reference to their timer, so the list can be cleared here.
  void open_gate() {
    open = true;
    for (const auto& t : waiting_) t->cancel();
    waiting_.clear();
  }
  int started = 0;
  int current = 0;
  // Highest value that current has reached, kept after the connects finish.
  int most = 0;
  bool open = false;

 private:
  std::vector<std::shared_ptr<asio::steady_timer>> waiting_;
};

class ProbeFixture : public ::testing::Test {
 protected:
  // Without the guard the loop would stop as soon as it ran out of work, and later poll calls
  // would return without running anything.
  ProbeFixture() : guard_(asio::make_work_guard(ctx_)) {}
  // Sets destroyed by the test have posted their aborts; let the tasks see them and end, so
  // no coroutine is left parked on the manual clock.
  ~ProbeFixture() override {
    for (int i = 0; i < 100; ++i) ctx_.poll();
  }

  // Runs the loop until the condition holds or a real-time limit passes.
  bool run_until(const std::function<bool()>& done) {
    // This limit uses real time. The manual clock moves only when a test advances it and could not
    // end a stuck wait.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < limit) {
      ctx_.poll();
      if (done()) return true;
      // Waiting briefly for one handler gives real socket events time to arrive without spinning.
      ctx_.run_one_for(5ms);
    }
    return done();
  }

  // Replaces the interval and timeout of the given config, because next_round and the clock steps
  // in the tests rely on 10 s and 2 s. Thresholds and the initial state are kept from the caller.
  UpstreamPtr probed(std::string id, tcp::endpoint at, HealthConfig config = {}) {
    config.interval = 10s;
    config.timeout = 2s;
    return std::make_shared<Upstream>(std::move(id), testing::chain_to("127.0.0.1", at.port()), config,
                                      ProbeTarget{at, config.timeout});
  }

  // One probe round: past the longest jittered interval.
  void next_round() { clock_->advance(12s); }

  // Tests that need to hold a connect open pass a GateDialer, while the others make real TCP
  // connects.
  ProbeSeams seams(std::shared_ptr<ProbeDialer> dialer = std::make_shared<TcpProbeDialer>()) {
    return ProbeSeams{clock_, std::move(dialer)};
  }

  // Must be declared before guard_, which is built from it and has to be destroyed first.
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
};

TEST_F(ProbeFixture, LoopbackListenerMakesUnknownHealthyAfterTwoRounds) {
  // Nothing accepts on this socket. The system completes connects from the listen queue, which is
  // all a probe needs.
  tcp::acceptor listener(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto u = probed("up", listener.local_endpoint());
  HealthProbeSet set(core::async::CancellationToken{}, seams());
  spawn_probes_on(set, ctx_.get_executor(), {u});

  // Advancing the clock before the task is asleep would not count towards its sleep, so each round
  // first waits for the sleeper.
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() == 1; }));
  clock_->advance(7s);  // below the shortest jittered interval: no probe yet
  ctx_.poll();
  EXPECT_FALSE(u->health().last_check.has_value());

  // Together with the earlier 7 s this makes 12 s, the upper end of the jitter, so the probe is
  // due whatever fraction was drawn.
  clock_->advance(5s);
  ASSERT_TRUE(run_until([&] { return u->health().consecutive_successes == 1; }));
  // One success is not enough to leave Unknown; the second round brings the change.
  EXPECT_EQ(u->health_state(), H::Unknown);
  EXPECT_EQ(u->health().last_latency, std::chrono::nanoseconds(0));  // the scripted clock did not move
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() == 1; }));
  next_round();
  ASSERT_TRUE(run_until([&] { return u->health_state() == H::Healthy; }));
  set.token().cancel();
  EXPECT_TRUE(run_until([&] { return set.running() == 0; }));
}

TEST_F(ProbeFixture, ClosedPortRecordsTheConnectErrorUntilUnhealthy) {
  const test_support::ClosedPort closed_port;
  const tcp::endpoint closed(asio::ip::make_address("127.0.0.1"), closed_port.port());
  HealthConfig config;
  config.failures_to_unhealthy = 2;
  config.initial_state = H::Healthy;
  auto u = probed("down", closed, config);
  HealthProbeSet set(core::async::CancellationToken{}, seams());
  spawn_probes_on(set, ctx_.get_executor(), {u});
  // With a limit of 2, the first refused connect gives Suspect and the second Unhealthy.
  for (H expected : {H::Suspect, H::Unhealthy}) {
    ASSERT_TRUE(run_until([&] { return clock_->sleepers() == 1; }));
    next_round();
    ASSERT_TRUE(run_until([&] { return u->health_state() == expected; })) << to_string(expected);
  }
  // The number is the Linux code for a refused connection, so this expected text is tied to that
  // platform.
  EXPECT_EQ(u->health().last_error, "Connection refused (os error 111)");
  EXPECT_EQ(u->health().consecutive_failures, 2u);
}

TEST_F(ProbeFixture, TimeoutIsRecordedAsTimeoutAndClearedBySuccess) {
  auto gate = std::make_shared<GateDialer>();
  auto u = probed("slow", tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9));
  HealthProbeSet set(core::async::CancellationToken{}, seams(gate));
  spawn_probes_on(set, ctx_.get_executor(), {u});
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() == 1; }));
  next_round();
  ASSERT_TRUE(run_until([&] { return gate->current == 1; }));
  clock_->advance(1s);
  ctx_.poll();
  // Half of the timeout has passed. A probe still under way records nothing.
  EXPECT_FALSE(u->health().last_check.has_value());
  clock_->advance(1s);  // the probe timeout of 2 s
  ASSERT_TRUE(run_until([&] { return u->health().last_error.has_value(); }));
  EXPECT_EQ(u->health().last_error, "timeout");
  EXPECT_EQ(u->health_state(), H::Suspect);
  EXPECT_EQ(gate->current, 0);  // the losing connect was cancelled

  // The first connect is already gone, so opening the gate only affects the next round.
  gate->open_gate();
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() == 1; }));
  next_round();
  ASSERT_TRUE(run_until([&] { return u->health().consecutive_successes == 1; }));
  EXPECT_FALSE(u->health().last_error.has_value());
}

TEST_F(ProbeFixture, AtMostTenProbesConnectAtOnce) {
  auto gate = std::make_shared<GateDialer>();
  std::vector<UpstreamPtr> ups;
  for (int i = 0; i < 20; ++i) {
    ups.push_back(probed("u" + std::to_string(i), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9)));
  }
  HealthProbeSet set(core::async::CancellationToken{}, seams(gate));
  spawn_probes_on(set, ctx_.get_executor(), ups);
  // All twenty must be asleep before the clock moves, or some would miss the round and the count
  // of ten would prove nothing.
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() == 20; }));
  next_round();
  ASSERT_TRUE(run_until([&] { return gate->current == 10; }));
  // The other ten wait for a permit; they do not time out while waiting.
  for (int i = 0; i < 20; ++i) ctx_.poll();
  EXPECT_EQ(gate->started, 10);
  gate->open_gate();
  // Connects that finish give back their permits, which lets the second ten start.
  ASSERT_TRUE(run_until([&] { return gate->started == 20; }));
  ASSERT_TRUE(run_until([&] {
    return std::all_of(ups.begin(), ups.end(), [](const UpstreamPtr& u) { return u->health().consecutive_successes == 1; });
  }));
  EXPECT_EQ(gate->most, 10);
}

TEST_F(ProbeFixture, NoProbeTargetMeansNoTaskAndInitialStateKept) {
  // Built without a probe target, so no result can arrive to change its state. It has to remain
  // eligible while Unknown or it would never be used.
  auto u = testing::make_upstream("named-host", H::Unknown);
  HealthProbeSet set(core::async::CancellationToken{}, seams());
  spawn_probes_on(set, ctx_.get_executor(), {u});
  ASSERT_TRUE(run_until([&] { return set.running() == 0; }));
  EXPECT_EQ(clock_->sleepers(), 0u);
  EXPECT_EQ(u->health_state(), H::Unknown);
  EXPECT_TRUE(u->is_eligible());
}

TEST_F(ProbeFixture, TokenStopsSleepingAndConnectingProbes) {
  auto gate = std::make_shared<GateDialer>();
  core::async::CancellationToken service;
  HealthProbeSet set(service, seams(gate));
  auto sleeping = probed("sleeping", tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9));
  auto connecting = probed("connecting", tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9));
  spawn_probes_on(set, ctx_.get_executor(), {connecting});
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() == 1; }));
  // Brings the first task into its connect, where the gate holds it, so that the next spawn aborts
  // a probe in mid-connect.
  next_round();
  ASSERT_TRUE(run_until([&] { return gate->current == 1; }));
  spawn_probes_on(set, ctx_.get_executor(), {connecting, sleeping});  // aborts the first task
  // The count of running tasks covers the two new ones and no longer the aborted one.
  ASSERT_TRUE(run_until([&] { return gate->current == 0 && set.running() == 2; }));
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() == 2; }));
  // The set was built from this token, so cancelling it ends both sleeping tasks.
  service.cancel();
  ASSERT_TRUE(run_until([&] { return set.running() == 0; }));
  // An aborted probe must not count as a failure, or each reload would damage the health of
  // working upstreams.
  EXPECT_FALSE(connecting->health().last_check.has_value());
  EXPECT_FALSE(sleeping->health().last_check.has_value());
}

TEST_F(ProbeFixture, AbortedSetLeavesReusedUpstreamState) {
  tcp::acceptor listener(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  HealthConfig config;
  // From Unknown a single success now leads straight to Healthy, so one round is enough.
  config.successes_to_healthy = 1;
  auto u = probed("kept", listener.local_endpoint(), config);
  // Held by pointer so that the set can be destroyed in the middle of the test.
  auto old_set = std::make_unique<HealthProbeSet>(core::async::CancellationToken{}, seams());
  spawn_probes_on(*old_set, ctx_.get_executor(), {u});
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() == 1; }));
  next_round();
  ASSERT_TRUE(run_until([&] { return u->health_state() == H::Healthy; }));

  // A reload: the old set goes, a new one probes the same object.
  old_set.reset();
  // Waits for the old task to leave the clock. Otherwise the next check for one sleeper could be
  // met by the old task instead of the new one.
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() == 0; }));
  HealthProbeSet new_set(core::async::CancellationToken{}, seams());
  spawn_probes_on(new_set, ctx_.get_executor(), {u});
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() == 1; }));
  EXPECT_EQ(u->health_state(), H::Healthy);
  new_set.abort_all();
  EXPECT_TRUE(run_until([&] { return new_set.running() == 0; }));
}

TEST_F(ProbeFixture, SpawnHealthProbesUsesTheCallersExecutor) {
  tcp::acceptor listener(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto u = probed("up", listener.local_endpoint());
  HealthProbeSet set(core::async::CancellationToken{}, seams());
  asio::co_spawn(ctx_, spawn_health_probes(set, {u}), asio::detached);
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() == 1; }));
  // The coroutine that did the spawning is not counted, only the probe task it started on the same
  // loop.
  EXPECT_EQ(set.running(), 1u);
}

// Real timers and connects on a pool of threads: each task keeps to its own strand.
TEST(ProbesOnThreadPool, ReachHealthyAndStopOnCancel) {
  asio::thread_pool pool(4);
  // This context is never run, since the listener only has to exist for connects to succeed.
  asio::io_context listener_ctx;
  tcp::acceptor up(listener_ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const test_support::ClosedPort closed_port;
  const tcp::endpoint down(asio::ip::make_address("127.0.0.1"), closed_port.port());
  HealthConfig config;
  config.interval = 20ms;
  config.timeout = 2s;
  config.failures_to_unhealthy = 2;
  std::vector<UpstreamPtr> ups;
  // Even numbers point at the listener and odd ones at the closed port, and settled checks for the
  // same split.
  for (int i = 0; i < 6; ++i) {
    const auto at = i % 2 ? down : up.local_endpoint();
    ups.push_back(std::make_shared<Upstream>("u" + std::to_string(i), testing::chain_to("127.0.0.1", at.port()),
                                             config, ProbeTarget{at, config.timeout}));
  }
  core::async::CancellationToken service;
  HealthProbeSet set(service);
  spawn_probes_on(set, pool.get_executor(), ups);
  // One deadline covers both polling loops below, so the wait for shutdown uses what the first
  // wait left over.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  auto settled = [&] {
    for (int i = 0; i < 6; ++i) {
      if (ups[i]->health_state() != (i % 2 ? H::Unhealthy : H::Healthy)) return false;
    }
    return true;
  };
  while (!settled() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(settled());
  // A second batch aborts the first; states carry over.
  spawn_probes_on(set, pool.get_executor(), ups);
  // With 20 ms and jitter a round sleeps at most 24 ms, so 60 ms leaves room for about two rounds
  // of the new batch.
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(settled());
  // Probe tasks repeat until they are cancelled, and join waits for the pool's outstanding work,
  // so the cancel has to come first.
  service.cancel();
  while (set.running() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(set.running(), 0u);
  pool.join();
}

}  // namespace
}  // namespace oxbrow::routing
