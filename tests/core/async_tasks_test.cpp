/*
 * Checks that groups of coroutines can be counted, joined and aborted without losing an outcome.
 * The tracker cases show that wait() needs both a closed tracker and no task left, while the set
 * cases read results through join_next() until it yields nothing. A ManualClock stands in for real
 * time where tasks sleep, so they wake when a test advances it and the context then runs them.
 * Tests that poll between steps rely on that to fix the order in which tasks end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/async/channel.hpp"
#include "core/async/task_set.hpp"
#include "core/async/task_tracker.hpp"
#include "core/clock.hpp"

namespace oxbrow::core::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The clock is held by reference through the whole sleep, so it has to outlive the task.
asio::awaitable<int> sleep_then(const ManualClock& clock, Clock::duration d, int value) {
  co_await clock.sleep_for(d);
  co_return value;
}

TEST(TaskTracker, WaitReturnsOnceClosedAndEveryTaskEnded) {
  asio::io_context io;
  ManualClock clock;
  TaskTracker tracker;
  for (int i = 1; i <= 3; ++i) tracker.spawn(io.get_executor(), sleep_then(clock, i * 1s, i));
  bool drained = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await tracker.wait();
        drained = true;
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(tracker.size(), 3u);
  clock.advance(3s);  // every task ends, but the tracker is still open
  io.poll();
  EXPECT_TRUE(tracker.empty());
  EXPECT_FALSE(drained);
  // An empty but open tracker still takes tasks. This one is counted when close() is called, so
  // wait() goes on until the clock moves one more second.
  tracker.spawn(io.get_executor(), sleep_then(clock, 1s, 4));
  tracker.close();
  io.poll();
  EXPECT_FALSE(drained) << "a task is still running";
  clock.advance(1s);
  io.run();
  EXPECT_TRUE(drained);
}

TEST(TaskTracker, TokensCountAndAClosedEmptyTrackerDoesNotWait) {
  asio::io_context io;
  TaskTracker tracker;
  {
    auto a = tracker.token();
    auto b = tracker.token();
    EXPECT_EQ(tracker.size(), 2u);
    // A move passes the count on instead of adding to it, so two tokens stay two and the end of
    // the block brings the size to zero.
    auto moved = std::move(a);
    EXPECT_EQ(tracker.size(), 2u);
  }
  EXPECT_TRUE(tracker.empty());
  tracker.close();
  asio::co_spawn(io, tracker.wait(), asio::use_future);
  // A coroutine still waiting would keep run() from returning, so getting here at all shows that
  // wait() completed.
  EXPECT_GT(io.run(), 0u);
  tracker.reopen();
  EXPECT_FALSE(tracker.is_closed());
}

TEST(TaskTracker, ATaskThatThrowsStillEnds) {
  asio::io_context io;
  TaskTracker tracker;
  tracker.spawn(io.get_executor(), []() -> asio::awaitable<void> {
    co_await asio::post(asio::use_awaitable);
    throw std::runtime_error("boom");
  }());
  tracker.close();
  auto drained = asio::co_spawn(io, tracker.wait(), asio::use_future);
  io.run();
  // get() rethrows whatever wait() threw, so this also shows that the task's exception does not
  // reach the waiter.
  drained.get();
  EXPECT_TRUE(tracker.empty());
}

// Joins every outcome of the set into a vector of display forms.
asio::awaitable<std::vector<std::string>> join_all(TaskSet<int>& set) {
  std::vector<std::string> out;
  for (;;) {
    // Two layers come back: an empty optional means the set has nothing left to join, while a
    // filled one holds either a value or the task's error.
    auto next = co_await set.join_next();
    if (!next) break;
    out.push_back(*next ? std::to_string(**next) : next->error().to_string());
  }
  co_return out;
}

TEST(TaskSet, OutcomesComeInFinishingOrder) {
  asio::io_context io;
  ManualClock clock;
  TaskSet<int> set(io.get_executor());
  set.spawn(sleep_then(clock, 3s, 3));
  set.spawn(sleep_then(clock, 1s, 1));
  set.spawn(sleep_then(clock, 2s, 2));
  set.spawn([]() -> asio::awaitable<int> {
    co_await asio::post(asio::use_awaitable);
    throw std::runtime_error("refused");
  }());
  auto joined = asio::co_spawn(io, join_all(set), asio::use_future);
  io.poll();
  // Advancing a second at a time with a poll in between lets each sleeper finish before the next
  // is due; one jump of 3s would wake all three together. The throwing task needs no clock and
  // ends in the first poll, so it comes first.
  for (int i = 0; i < 3; ++i) {
    clock.advance(1s);
    io.poll();
  }
  io.run();
  EXPECT_EQ(joined.get(), (std::vector<std::string>{"task failed: refused", "1", "2", "3"}));
  EXPECT_TRUE(set.empty());
}

TEST(TaskSet, AbortAllEndsRunningTasks) {
  asio::thread_pool pool(2);
  ManualClock clock;
  TaskSet<int> set(pool.get_executor());
  // Nothing advances the clock, so these sleeps can end only by being aborted.
  for (int i = 0; i < 4; ++i) set.spawn(sleep_then(clock, 1h, i));
  EXPECT_EQ(set.size(), 4u);
  set.abort_all();
  auto joined = asio::co_spawn(pool, join_all(set), asio::use_future).get();
  // An aborted task still yields an outcome, so four tasks give four entries.
  EXPECT_EQ(joined, std::vector<std::string>(4, "task aborted"));
  auto empty = asio::co_spawn(pool, set.join_next(), asio::use_future).get();
  EXPECT_FALSE(empty);
}

TEST(TaskSet, DestroyingTheSetAbortsItsTasks) {
  asio::io_context io;
  ManualClock clock;
  bool unwound = false;
  struct Flag {
    bool& flag;
    ~Flag() { flag = true; }
  };
  {
    TaskSet<int> set(io.get_executor());
    // The flag and clock are parameters, not captures: the lambda is a temporary that dies with
    // this statement, while the coroutine frame keeps its parameters.
    set.spawn([](bool& flag, const ManualClock& c) -> asio::awaitable<int> {
      Flag guard{flag};
      co_await c.sleep_for(1h);
      co_return 0;
    }(unwound, clock));
    // Lets the task start and construct guard; a body that never began would leave unwound false.
    io.poll();
  }
  io.run();  // returns: nothing waits any more
  EXPECT_TRUE(unwound);
}

TEST(TaskSet, CancelledJoinLosesNoOutcome) {
  asio::io_context io;
  TaskSet<int> set(io.get_executor());
  Channel<int> ch(1);
  set.spawn([](Channel<int> c) -> asio::awaitable<int> {
    auto v = co_await c.receive();
    co_return v.value_or(-1);
  }(ch));
  CancellationToken stop;
  auto race = [&]() -> asio::awaitable<std::optional<int>> {
    auto r = co_await (set.join_next() || stop.wait());
    // Empty means the stop side won and the outcome should still be in the set; -2 marks a join
    // that brought no value.
    if (r.index() == 1) co_return std::nullopt;
    auto outcome = std::move(std::get<0>(r));
    co_return outcome && *outcome ? std::optional<int>(**outcome) : std::optional<int>(-2);
  };
  auto joined = asio::co_spawn(io, race(), asio::use_future);
  io.poll();
  // The value and the cancellation are both pending before the context runs again, so either side
  // of the race may win, and both results are accepted below.
  ASSERT_TRUE(ch.try_send(9));
  stop.cancel();
  io.run();
  auto first = joined.get();
  if (first) {
    EXPECT_EQ(*first, 9);
    EXPECT_TRUE(set.empty());
  } else {
    // run() left the context stopped when it ran out of work; without restart() the next run()
    // would return at once.
    io.restart();
    auto again = asio::co_spawn(io, set.join_next(), asio::use_future);
    io.run();
    auto outcome = again.get();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, 9);
  }
}

TEST(TaskSet, VoidTasks) {
  asio::io_context io;
  TaskSet<void> set(io.get_executor());
  int ran = 0;
  for (int i = 0; i < 3; ++i) {
    set.spawn([](int& counter) -> asio::awaitable<void> {
      co_await asio::post(asio::use_awaitable);
      ++counter;
    }(ran));
  }
  // Void tasks carry no value, so has_value() only tells a normal end from a failure. The loop
  // stops at the first empty optional.
  auto joins = [&]() -> asio::awaitable<int> {
    int ok = 0;
    while (auto next = co_await set.join_next()) ok += next->has_value() ? 1 : 0;
    co_return ok;
  };
  auto count = asio::co_spawn(io, joins(), asio::use_future);
  io.run();
  EXPECT_EQ(count.get(), 3);
  EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace oxbrow::core::async
