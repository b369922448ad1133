/*
 * Exercises a coroutine semaphore: queued waiters served in order, permits that give their units
 * back, and what becomes of units when a wait is cancelled, a delivery never runs or the semaphore
 * goes away. Several cases build on Fixture, whose semaphore starts with no units, so the test
 * decides when each one appears. Coroutines there move only while the test polls the context, so
 * it polls before it looks at served. One case runs workers on a thread pool instead and checks
 * the totals after all of them have finished.
 */
#include "core/async/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/cancellation_token.hpp"

namespace oxbrow::core::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Waiters that queue in a known order: each is started and polled until it waits.
struct Fixture {
  asio::io_context io;
  Semaphore sem{0};
  std::vector<int> served;
  // Dropping a permit returns its units, so granted permits are parked here until a test clears
  // them. Being declared after sem, the vector is destroyed first, while the semaphore still
  // exists.
  std::vector<Permit> held;

  void queue(int id, std::size_t units) {
    asio::co_spawn(
        io,
        [this, id, units]() -> asio::awaitable<void> {
          Permit p = co_await sem.acquire(units);
          served.push_back(id);
          held.push_back(std::move(p));
        },
        asio::detached);
    // Runs the new coroutine until it suspends in acquire(), which fixes its place in the queue
    // before the next call.
    io.poll();
  }
};

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Fixture f;
  for (int id = 0; id < 5; ++id) f.queue(id, 1);
  EXPECT_EQ(f.sem.waiting(), 5u);
  for (int i = 0; i < 5; ++i) {
    // One unit per round is enough for one waiter, and held keeps it taken, so each poll adds a
    // single id to served.
    f.sem.add_permits(1);
    f.io.poll();
  }
  EXPECT_EQ(f.served, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(f.sem.available(), 0u);
}

TEST(Semaphore, ALargeHeadIsNotOvertaken) {
  Fixture f;
  f.queue(0, 3);
  f.queue(1, 1);
  // Two units would satisfy waiter 1, but waiter 0 wants three and is ahead, so both stay queued.
  f.sem.add_permits(2);
  f.io.poll();
  EXPECT_TRUE(f.served.empty());
  EXPECT_FALSE(f.sem.try_acquire(1)) << "try_acquire must not jump the queue";
  f.sem.add_permits(1);
  f.io.poll();
  EXPECT_EQ(f.served, (std::vector<int>{0}));
  f.held.clear();  // the 3 units come back and serve the next waiter
  f.io.poll();
  EXPECT_EQ(f.served, (std::vector<int>{0, 1}));
  EXPECT_EQ(f.sem.available(), 2u);
}

TEST(Semaphore, PermitReturnsItsUnitsWhenDestroyed) {
  Semaphore sem(3);
  {
    auto two = sem.try_acquire(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->units(), 2u);
    EXPECT_EQ(sem.available(), 1u);
    Permit moved = std::move(*two);
    // The source of a move is left with zero units; otherwise both permits would return the same
    // two.
    EXPECT_EQ(two->units(), 0u);
    EXPECT_EQ(sem.available(), 1u);
    auto one = sem.try_acquire(1);
    ASSERT_TRUE(one);
    moved = std::move(*one);  // the two units held before come back
    // No unit was free before the assignment. Two came back, and moved now owns the last one until
    // the block ends.
    EXPECT_EQ(sem.available(), 2u);
  }
  EXPECT_EQ(sem.available(), 3u);
  auto p = sem.try_acquire(3);
  ASSERT_TRUE(p);
  p->release();
  EXPECT_EQ(sem.available(), 3u);
  EXPECT_FALSE(sem.try_acquire(4));
}

TEST(Semaphore, CancelledWaitTakesNoUnitAndUnblocksTheNext) {
  Fixture f;
  f.sem.add_permits(1);
  auto held = f.sem.try_acquire(1);
  CancellationToken stop;
  auto head = asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<std::size_t> {
        // The || operator cancels the side that loses; index 0 means the units were acquired, 1
        // that the token fired.
        auto r = co_await (f.sem.acquire(3) || stop.wait());
        co_return r.index();
      },
      asio::use_future);
  f.io.poll();
  f.queue(1, 1);
  held.reset();  // one unit free, but the head wants three
  f.io.poll();
  EXPECT_TRUE(f.served.empty());
  stop.cancel();  // the head leaves the queue: the next waiter gets the free unit
  f.io.poll();
  EXPECT_EQ(head.get(), 1u);
  EXPECT_EQ(f.served, (std::vector<int>{1}));
  EXPECT_EQ(f.sem.waiting(), 0u);
  f.held.clear();
  EXPECT_EQ(f.sem.available(), 1u);
}

TEST(Semaphore, UnitsGrantedAsTheWaiterIsCancelledGoToTheNextWaiter) {
  Fixture f;
  CancellationToken stop;
  auto first = asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<std::size_t> {
        auto r = co_await (f.sem.acquire(1) || stop.wait());
        co_return r.index();
      },
      asio::use_future);
  f.io.poll();
  f.queue(1, 1);
  // Both happen before the waiter runs again: the cancellation is seen first, the unit has
  // already been handed over.
  stop.cancel();
  f.sem.add_permits(1);
  f.io.poll();
  // The first waiter reports the cancellation, so a unit granted to it must pass to waiter 1
  // instead of being lost with the abandoned acquire.
  EXPECT_EQ(first.get(), 1u);
  EXPECT_EQ(f.served, (std::vector<int>{1}));
  f.held.clear();
  EXPECT_EQ(f.sem.available(), 1u);
}

TEST(Semaphore, NoUnitIsLostUnderConcurrentCancellation) {
  asio::thread_pool pool(4);
  Semaphore sem(3);
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> acquired{0};
  auto worker = [&](unsigned seed) -> asio::awaitable<void> {
    std::minstd_rand rng(seed);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 50; ++i) {
      asio::steady_timer timeout(ex, std::chrono::microseconds(rng() % 300));
      auto r = co_await (sem.acquire(1 + rng() % 2) || timeout.async_wait(asio::use_awaitable));
      if (r.index() != 0) continue;
      Permit p = std::move(std::get<0>(r));
      // fetch_add returns the total before the addition, so the own units are added again: 1 held
      // elsewhere plus 2 here gives 3.
      const int now = inside.fetch_add(static_cast<int>(p.units())) + static_cast<int>(p.units());
      int seen = max_inside.load();
      // A failed exchange reloads seen, so the loop ends once the maximum is at least now.
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
      }
      ++acquired;
      asio::steady_timer hold(ex, std::chrono::microseconds(rng() % 200));
      co_await hold.async_wait(asio::use_awaitable);
      // Must come before p is destroyed at the end of the iteration. Otherwise another worker
      // could take the returned units and count them while these are still included, pushing the
      // maximum above 3.
      inside.fetch_sub(static_cast<int>(p.units()));
    }
  };
  std::vector<std::future<void>> done;
  for (unsigned w = 0; w < 8; ++w) {
    // A strand per worker keeps its own handlers from overlapping, as its timers need, while the
    // eight workers still compete on four threads.
    done.push_back(asio::co_spawn(asio::make_strand(pool), worker(w + 1), asio::use_future));
  }
  for (auto& d : done) d.get();
  EXPECT_GT(acquired.load(), 0);
  EXPECT_LE(max_inside.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(Semaphore, UnitsOfADeliveryThatNeverRunsComeBack) {
  // Declared outside the block so that it outlives the context: units freed by the teardown need a
  // semaphore to return to.
  Semaphore sem(0);
  {
    asio::io_context io;
    asio::co_spawn(io, sem.acquire(2), asio::detached);
    io.poll();
    sem.add_permits(2);  // granted; the delivery waits on the context, which is torn down
  }
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, DestroyedSemaphoreAbortsItsWaiters) {
  asio::io_context io;
  auto sem = std::make_unique<Semaphore>(0);
  auto waiter = asio::co_spawn(io, sem->acquire(1), asio::use_future);
  io.poll();
  sem.reset();
  io.run();
  EXPECT_THROW(waiter.get(), boost::system::system_error);
}

}  // namespace
}  // namespace oxbrow::core::async
