#include "core/async/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/async/channel.hpp"

namespace oxbrow::core::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

// co_spawn needs a default-constructible result; Result is not one.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, optional_of(std::move(a)), asio::use_future);
  io.run();
  return *f.get();
}

TEST(Deadline, ValueBeforeTheDeadline) {
  asio::io_context io;
  auto r = run(io, with_timeout(1h, sleep_then(1ms, 7)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

TEST(Deadline, DeadlineFiresFirst) {
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(io, with_timeout(5ms, sleep_then(1h, 7)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Deadline, VoidWork) {
  asio::io_context io;
  auto quick = []() -> asio::awaitable<void> { co_await asio::post(asio::use_awaitable); };
  EXPECT_TRUE(run(io, with_timeout(1h, quick())));
  io.restart();
  auto slow = []() -> asio::awaitable<void> { co_await sleep_then(1h, 0); };
  EXPECT_FALSE(run(io, with_timeout(1ms, slow())));
}

TEST(Deadline, DeadlineAfterHoldsAnUnrepresentableSumThirtyYearsAhead) {
  ManualClock clock;
  EXPECT_EQ(deadline_after(clock, 3s) - clock.now(), 3s);
  EXPECT_EQ(deadline_after(clock, Clock::duration::max()) - clock.now(), 946'080'000s);
  ManualClock late(Clock::time_point::max() - 1h);
  EXPECT_EQ(deadline_after(late, 2h), Clock::time_point::max());
}

TEST(Deadline, LargestTimeoutAndSleepDoNotOverflow) {
  asio::io_context io;
  ManualClock clock;
  auto r = run(io, with_timeout(Clock::duration::max(), sleep_then(1ms, 7), clock));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  io.restart();
  auto slept = asio::co_spawn(io, clock.sleep_for(Clock::duration::max()), asio::use_future);
  io.poll();
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(946'080'000s);
  io.run();
  slept.get();
}

TEST(Deadline, ManualClockDrivesTheTimeout) {
  asio::io_context io;
  ManualClock clock;
  Channel<int> ch(1);
  auto timed = with_timeout(10s, ch.receive(), clock);
  clock.advance(5s);  // the ten seconds start when the call is awaited
  auto f = asio::co_spawn(io, optional_of(std::move(timed)), asio::use_future);
  io.poll();
  clock.advance(9s);
  io.poll();
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  io.run();
  auto r = *f.get();
  EXPECT_FALSE(r);
}

// The item and the deadline arrive before the waiter runs again: either the value wins, or
// the deadline wins and the item stays in the channel. It is never lost.
TEST(Deadline, ValueReadyAtTheDeadlineIsNotLost) {
  for (bool item_first : {true, false}) {
    asio::io_context io;
    ManualClock clock;
    Channel<int> ch(1);
    auto f = asio::co_spawn(io, optional_of(with_timeout(10s, ch.receive(), clock)), asio::use_future);
    io.poll();
    if (item_first) {
      ASSERT_TRUE(ch.try_send(3));
      clock.advance(10s);
    } else {
      clock.advance(10s);
      ASSERT_TRUE(ch.try_send(3));
    }
    io.run();
    auto r = *f.get();
    if (r) {
      EXPECT_EQ(*r, std::optional<int>(3));
      EXPECT_EQ(ch.size(), 0u);
    } else {
      EXPECT_EQ(ch.try_receive(), 3) << "item_first=" << item_first;
    }
  }
}

TEST(Deadline, WorkErrorsAndCallerCancellationAreNotTimeouts) {
  asio::io_context io;
  auto failing = []() -> asio::awaitable<int> {
    co_await asio::post(asio::use_awaitable);
    throw std::runtime_error("refused");
  };
  auto failed = asio::co_spawn(io, optional_of(with_timeout(1h, failing())), asio::use_future);
  using namespace asio::experimental::awaitable_operators;
  auto outer = []() -> asio::awaitable<std::size_t> {
    auto r = co_await (with_timeout(1h, sleep_then(1h, 1)) || sleep_then(2ms, 2));
    co_return r.index();
  };
  auto cancelled = asio::co_spawn(io, outer(), asio::use_future);
  io.run();
  EXPECT_THROW((void)failed.get(), std::runtime_error);
  EXPECT_EQ(cancelled.get(), 1u);
}

// On a strand of a loop that several threads run, a deadline already past when the work starts
// still cancels it: the work is spawned, and bound to the cancellation, before the timer can fire
// on another thread.
TEST(Deadline, PastDeadlineOnAStrandOfAThreadedLoopCancelsTheWork) {
  asio::io_context io;
  auto keep = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  Channel<int> never(1);
  for (int round = 0; round < 300; ++round) {
    auto timed = asio::co_spawn(asio::make_strand(io), optional_of(with_timeout(1ns, never.receive())), asio::use_future);
    ASSERT_EQ(timed.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_FALSE(*timed.get()) << "round " << round;
  }
  keep.reset();
  for (auto& t : threads) t.join();
}

// A manual clock that records how each wait ended: true when its deadline was reached.
class RecordingClock final : public Clock {
 public:
  time_point now() const noexcept override { return inner.now(); }
  void async_wait_until(const asio::any_io_executor& ex, time_point deadline, WaitHandler handler) const override {
    auto slot = asio::get_associated_cancellation_slot(handler);
    inner.async_wait_until(ex, deadline,
                           asio::bind_cancellation_slot(slot, [this, handler = std::move(handler)](
                                                                  boost::system::error_code ec) mutable {
                             endings.push_back(!ec);
                             std::move(handler)(ec);
                           }));
  }
  ManualClock inner;
  mutable std::vector<bool> endings;
};

// On the normal path the work wins and the deadline's timer is cancelled: it must end by
// returning, not by throwing; a deadline that is reached still cancels the work.
TEST(Deadline, TimerEndsQuietlyWhenTheWorkWins) {
  asio::io_context io;
  RecordingClock clock;
  auto won = asio::co_spawn(io, optional_of(with_timeout(10s, sleep_then(1ms, 7), clock)), asio::use_future);
  io.run();
  EXPECT_EQ(won.get()->value(), 7);
  EXPECT_EQ(clock.endings, std::vector<bool>{false});

  io.restart();
  Channel<int> ch(1);
  auto lost = asio::co_spawn(io, optional_of(with_timeout(10s, ch.receive(), clock)), asio::use_future);
  io.poll();
  clock.inner.advance(10s);
  io.run();
  EXPECT_FALSE(*lost.get());
  EXPECT_EQ(clock.endings, (std::vector<bool>{false, true}));
  EXPECT_EQ(clock.inner.sleepers(), 0u);
}

asio::awaitable<int> value_at_once(int value) { co_return value; }

asio::awaitable<int> throw_at_once() {
  throw std::runtime_error("at once");
  co_return 0;
}

// Work that ends without waiting (a connect that loopback completes inside the call) keeps its
// value, or its exception, and no timer is armed for it: a wait started only to be cancelled
// costs the event loop a timer update and a pass. A deadline already passed changes nothing.
TEST(Deadline, WorkThatEndsAtOnceArmsNoTimer) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
  };
  for (const Case& c : {Case{"deadline ahead", 10s}, Case{"deadline passed", 0s}}) {
    asio::io_context io;
    RecordingClock clock;
    auto done = asio::co_spawn(io, optional_of(with_timeout(c.timeout, value_at_once(7), clock)), asio::use_future);
    io.run();
    EXPECT_EQ(done.get()->value(), 7) << c.name;
    io.restart();
    auto failed = asio::co_spawn(io, optional_of(with_timeout(c.timeout, throw_at_once(), clock)), asio::use_future);
    io.run();
    EXPECT_THROW(failed.get(), std::runtime_error) << c.name;
    EXPECT_TRUE(clock.endings.empty()) << c.name << ": waits started";
    EXPECT_EQ(clock.inner.sleepers(), 0u) << c.name;
  }
}

// Both clocks: a quiet sleep tells a reached deadline from a cancelled wait by its value; the
// plain sleep still throws operation_aborted when cancelled.
TEST(Clock, QuietSleepReportsWhichWayItEnded) {
  ManualClock manual;
  for (const Clock* clock : {&steady_clock(), static_cast<const Clock*>(&manual)}) {
    asio::io_context io;
    CancellationToken token;
    using namespace asio::experimental::awaitable_operators;
    auto quiet = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<bool> {
          auto r = co_await (clock->sleep_until_quietly(deadline_after(*clock, 1h)) || token.wait_quietly());
          EXPECT_EQ(r.index(), 1u);
          auto reached = co_await clock->sleep_until_quietly(clock->now());
          co_return reached;
        },
        asio::use_future);
    auto loud = asio::co_spawn(
        io, [&]() -> asio::awaitable<std::size_t> {
          auto r = co_await (clock->sleep_for(1h) || token.wait());
          co_return r.index();
        },
        asio::use_future);
    io.poll();
    token.cancel();
    io.run();
    EXPECT_TRUE(quiet.get());
    EXPECT_EQ(loud.get(), 1u);
  }
  asio::io_context io;
  asio::cancellation_signal signal;
  auto cancelled = asio::co_spawn(io, manual.sleep_for(1h), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  io.poll();
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  try {
    cancelled.get();
    ADD_FAILURE() << "a cancelled sleep returned";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace oxbrow::core::async
