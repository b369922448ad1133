/*
 * Runs cancellation tokens, the manual clock and run_until_cancelled() on Boost.Asio coroutines.
 * Cancelling a token reaches the tokens made from it and ends their waits. Racing such a wait with
 * `||` cancels the side that loses, and several tests then check that the loser left nothing
 * behind. Tests that need a coroutine suspended first call poll(), then cancel the token or
 * advance the clock, and let run() finish the rest. Sleeps on ManualClock wait for advance(), so
 * an hour costs no real time.
 */
#include "core/async/cancellation_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/channel.hpp"
#include "core/async/until_cancelled.hpp"
#include "core/clock.hpp"

namespace oxbrow::core::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(CancellationToken, ParentCancelsChildrenAndWakesEveryWaiter) {
  asio::thread_pool pool(3);
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();
  std::atomic<int> woken{0};
  std::vector<std::future<void>> waits;
  // `grandchild` appears twice, so one token also has two waiters to wake. Five waits on three
  // threads work because a suspended coroutine holds no thread.
  for (const auto& token : {root, child, grandchild, sibling, grandchild}) {
    waits.push_back(asio::co_spawn(
        pool,
        [token, &woken]() -> asio::awaitable<void> {
          co_await token.wait();
          ++woken;
        },
        asio::use_future));
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0);
  root.cancel();
  // The time limit turns a lost wake-up into a failure instead of a test that hangs.
  for (auto& w : waits) ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(woken.load(), 5);
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  // A child made after the cancellation starts cancelled, and waiting on it returns at once.
  auto late = root.child_token();
  EXPECT_TRUE(late.is_cancelled());
  asio::co_spawn(pool, late.wait(), asio::use_future).get();
}

TEST(CancellationToken, CancellingAChildLeavesTheParent) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  child.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  // The second call checks that cancelling a cancelled token is allowed and changes nothing.
  root.cancel();
  root.cancel();
  EXPECT_TRUE(root.is_cancelled());
}

TEST(CancellationToken, WaitIsItselfCancellable) {
  asio::io_context io;
  CancellationToken token;
  auto raced = asio::co_spawn(
      io,
      [token]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        // The index in the result names the winner: 0 for the token, 1 for the timer. Nobody
        // cancels the token here, so the timer has to win and abort the wait.
        auto r = co_await (token.wait() || timer.async_wait(asio::use_awaitable));
        co_return r.index();
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(raced.get(), 1u);
  EXPECT_FALSE(token.is_cancelled());
  // The aborted waiter is gone: cancelling now wakes nobody and leaves nothing to run.
  token.cancel();
  EXPECT_EQ(io.poll(), 0u);
}

// The quiet wait tells a fired token from a cancelled wait by its value, so the losing side of a
// race ends without an exception.
TEST(CancellationToken, QuietWaitReportsWhichWayItEnded) {
  asio::io_context io;
  CancellationToken token;
  const auto race = [&](std::chrono::milliseconds limit) {
    return asio::co_spawn(
        io,
        [token, limit]() -> asio::awaitable<bool> {
          // Stays empty if the quiet wait throws instead of returning, since the assignment in
          // `quiet` is then skipped. That is how the check below tells the two apart.
          std::optional<bool> fired;
          asio::steady_timer timer(co_await asio::this_coro::executor, limit);
          auto quiet = [&]() -> asio::awaitable<void> { fired = co_await token.wait_quietly(); };
          co_await (quiet() || timer.async_wait(asio::use_awaitable));
          EXPECT_TRUE(fired.has_value()) << "the cancelled side returned instead of throwing";
          co_return fired.value_or(true);
        },
        asio::use_future);
  };
  auto lost = race(1ms);
  io.run();
  EXPECT_FALSE(lost.get()) << "cancelled before the token fired";
  // run() leaves the context stopped once its work is done, and without restart() the next run()
  // would return at once.
  io.restart();
  // Ten seconds is far longer than the posted cancel needs, so the token wins this time.
  auto won = race(10s);
  asio::post(io, [token] { token.cancel(); });
  io.run();
  EXPECT_TRUE(won.get());
}

TEST(CancellationToken, WaitKeepsTheContextRunning) {
  asio::io_context io;
  CancellationToken token;
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await token.wait();
        woke = true;
      },
      asio::detached);
  // Until this thread cancels, the wait is all that the context has left. If it did not count as
  // outstanding work, run() would return during these 20 ms with `woke` still false.
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  io.run();  // must not return before the wait ends
  canceller.join();
  EXPECT_TRUE(woke);
}

TEST(ManualClock, SleepersWakeWhenTheClockReachesThem) {
  asio::io_context io;
  ManualClock clock;
  std::vector<int> order;
  // The closure is a named local because the coroutines reach `clock` and `order` through it after
  // the call has returned; a temporary would be gone by then.
  auto sleeper = [&](int id, Clock::duration d) -> asio::awaitable<void> {
    co_await clock.sleep_for(d);
    order.push_back(id);
  };
  asio::co_spawn(io, sleeper(2, 20s), asio::detached);
  asio::co_spawn(io, sleeper(1, 10s), asio::detached);
  asio::co_spawn(io, sleeper(0, 0s), asio::detached);
  io.poll();
  EXPECT_EQ(order, std::vector<int>{0});
  EXPECT_EQ(clock.sleepers(), 2u);
  // At 15s the 10s sleeper is due and the 20s one has 5s left. The next advance lands exactly on
  // 20s, which already counts as reached.
  clock.advance(15s);
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  clock.advance(5s);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, CancelledSleepLeavesNoSleeper) {
  asio::io_context io;
  ManualClock clock;
  CancellationToken token;
  auto raced = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::size_t> {
        auto r = co_await (clock.sleep_for(1h) || token.wait());
        co_return r.index();
      },
      asio::use_future);
  // Starts both sides of the race, so that the sleeper is registered before the token fires.
  io.poll();
  EXPECT_EQ(clock.sleepers(), 1u);
  token.cancel();
  io.run();
  EXPECT_EQ(raced.get(), 1u);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// co_spawn needs a default-constructible result; Result is not one.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

TEST(RunUntilCancelled, TokenStopsTheWork) {
  asio::io_context io;
  CancellationToken token;
  ManualClock clock;
  bool unwound = false;
  // The clock and the flag are parameters and not captures, so the coroutine does not depend on
  // the closure staying alive.
  auto work = [](const ManualClock& c, bool& flag) -> asio::awaitable<int> {
    // Sets the flag when the coroutine's locals are destroyed. It shows that the stopped work was
    // unwound and not left suspended.
    struct Flag {
      bool& f;
      ~Flag() { f = true; }
    } guard{flag};
    co_await c.sleep_for(1h);
    co_return 1;
  };
  auto f = asio::co_spawn(io, optional_of(run_until_cancelled(token, work(clock, unwound))),
                          asio::use_future);
  io.poll();
  EXPECT_FALSE(unwound);
  token.cancel();
  io.run();
  // The star takes the result out of the optional added by optional_of(); the result itself then
  // holds either the value or the error.
  auto r = *f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cancelled");
  EXPECT_TRUE(unwound);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(RunUntilCancelled, WorkValueAndErrorsPassThrough) {
  asio::io_context io;
  CancellationToken token;
  Channel<int> ch(1);
  ASSERT_TRUE(ch.try_send(4));
  // The item is already buffered, so receive() has a value without a sender. The token never fires
  // in this test, yet run() has to return, so finished work must also end the wait on the token.
  auto value = asio::co_spawn(io, optional_of(run_until_cancelled(token, ch.receive())),
                              asio::use_future);
  auto failing = []() -> asio::awaitable<void> {
    // Suspends once, so that the exception is thrown after a resume and not while the work is
    // being started.
    co_await asio::post(asio::use_awaitable);
    throw std::runtime_error("broken");
  };
  auto error = asio::co_spawn(io, optional_of(run_until_cancelled(token, failing())),
                              asio::use_future);
  io.run();
  auto r = *value.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::optional<int>(4));
  // An exception from the work comes out of the future as it was thrown; it is not turned into an
  // error result like a cancellation.
  EXPECT_THROW((void)error.get(), std::runtime_error);
}

}  // namespace
}  // namespace oxbrow::core::async
