/*
 * Checks a bounded channel for coroutines, above all that an item is neither lost nor duplicated
 * when a send is refused or a receive is cancelled. A failed send hands its item back in the
 * error, and a closed channel still gives out what it has buffered before receivers see an empty
 * optional. The cancellation tests use one thread and call poll() to park the receivers, so the
 * order of cancel and send is fixed. The last test drops that control and runs producers and
 * consumers on a pool with random timeouts.
 */
#include "core/async/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>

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
#include "core/async/deadline.hpp"

namespace oxbrow::core::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(Channel, TrySendOnAFullOrClosedChannelGivesTheItemBack) {
  Channel<std::string> ch(2);
  EXPECT_TRUE(ch.try_send("a"));
  EXPECT_TRUE(ch.try_send("b"));
  auto full = ch.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendError<std::string>::Kind::full);
  EXPECT_EQ(full.error().value, "c");
  EXPECT_EQ(ch.try_receive(), "a");
  // Receiving "a" freed a slot, so the item that was refused before now fits.
  EXPECT_TRUE(ch.try_send("c"));
  ch.close();
  auto closed = ch.try_send("d");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, TrySendError<std::string>::Kind::closed);
  EXPECT_EQ(closed.error().value, "d");
  EXPECT_EQ(ch.try_receive(), "b");
  EXPECT_EQ(ch.try_receive(), "c");
  EXPECT_EQ(ch.try_receive(), std::nullopt);
}

TEST(Channel, BlockedSendersResumeInOrder) {
  asio::io_context io;
  Channel<int> ch(1);
  std::vector<int> received;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // With room for one item, six sends cannot all complete at once; the sender has to suspend
        // and be resumed by the receiver.
        for (int i = 0; i < 6; ++i) {
          auto sent = co_await ch.send(i);
          EXPECT_TRUE(sent);
        }
        // Ends the receiver's loop. Items still buffered at this point are delivered first, so the
        // 5 is not cut off.
        ch.close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await ch.receive()) received.push_back(*item);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Channel, CloseWakesWaitersAndKeepsBufferedItems) {
  asio::io_context io;
  Channel<int> full(1);
  ASSERT_TRUE(full.try_send(1));
  auto blocked_send = asio::co_spawn(io, full.send(2), asio::use_future);
  Channel<int> empty(1);
  auto blocked_receive = asio::co_spawn(io, empty.receive(), asio::use_future);
  // Parks the send on the full channel and the receive on the empty one; otherwise close() would
  // find nobody to wake.
  io.poll();
  full.close();
  empty.close();
  io.run();
  auto send_result = blocked_send.get();
  ASSERT_FALSE(send_result);
  // The 2 never entered the channel and comes back to its sender, while the 1 that was buffered
  // earlier can still be received below.
  EXPECT_EQ(send_result.error().value, 2);
  EXPECT_EQ(blocked_receive.get(), std::nullopt);
  EXPECT_EQ(full.try_receive(), 1);
  EXPECT_EQ(full.try_receive(), std::nullopt);
}

TEST(Channel, ItemHandedToACancelledReceiverStaysInTheChannel) {
  asio::io_context io;
  Channel<int> ch(4);
  CancellationToken stop;
  auto race = [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (ch.receive() || stop.wait());
    co_return r.index();
  };
  auto receiver = asio::co_spawn(io, race(), asio::use_future);
  io.poll();
  // The cancellation reaches the receiver first; the item was already handed to it.
  stop.cancel();
  ASSERT_TRUE(ch.try_send(42));
  io.run();
  EXPECT_EQ(receiver.get(), 1u);
  // The race reports the token as winner and drops the receiver's result, so the item must be back
  // in the channel or it would be lost.
  EXPECT_EQ(ch.try_receive(), 42);
}

TEST(Channel, ItemHandedToACancelledReceiverGoesToTheNextReceiver) {
  asio::io_context io;
  Channel<int> ch(4);
  CancellationToken stop;
  auto race = [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (ch.receive() || stop.wait());
    co_return r.index();
  };
  auto first = asio::co_spawn(io, race(), asio::use_future);
  io.poll();
  // Started after the first receiver has been parked by its own poll(), which fixes the queue
  // order: the item is offered to the cancelled receiver first.
  auto second = asio::co_spawn(io, ch.receive(), asio::use_future);
  io.poll();
  stop.cancel();
  ASSERT_TRUE(ch.try_send(7));
  io.run();
  EXPECT_EQ(first.get(), 1u);
  // The item has to be passed on to the receiver already waiting. If it were only put back into
  // the buffer, this receiver would sleep on next to it.
  EXPECT_EQ(second.get(), 7);
}

TEST(Channel, CancelledWaitingReceiverLeavesNoGhost) {
  asio::io_context io;
  Channel<int> ch(4);
  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
    auto r = co_await (ch.receive() || timer.async_wait(asio::use_awaitable));
    co_return r.index();
  };
  auto receiver = asio::co_spawn(io, race(), asio::use_future);
  io.run();
  EXPECT_EQ(receiver.get(), 1u);
  ASSERT_TRUE(ch.try_send(5));
  // The item is buffered. Had the cancelled receiver stayed in the queue, the send would have
  // handed the item to it and the size would be 0.
  EXPECT_EQ(ch.size(), 1u);
}

TEST(Channel, EveryItemArrivesExactlyOnceUnderConcurrentCancellation) {
  asio::thread_pool pool(4);
  Channel<int> ch(3);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 200;
  std::mutex mutex;
  // A multiset keeps duplicates, so an item delivered twice fails the comparison just as a lost
  // one does.
  std::multiset<int> received;
  std::atomic<int> producers_left{kProducers};
  auto producer = [&](int base) -> asio::awaitable<void> {
    for (int i = 0; i < kPerProducer; ++i) {
      auto sent = co_await ch.send(base + i);
      EXPECT_TRUE(sent);
    }
    // The last producer to finish closes the channel; closing any earlier would make the sends of
    // the others fail.
    if (--producers_left == 0) ch.close();
  };
  auto consumer = [&](unsigned seed) -> asio::awaitable<void> {
    std::minstd_rand rng(seed);
    for (;;) {
      // Two layers come back. An empty outer result means that the timeout, 0 to 99 microseconds,
      // won, so the consumer tries again; an empty inner optional means that the channel is closed
      // and drained, so it ends.
      auto r = co_await with_timeout(std::chrono::microseconds(rng() % 100), ch.receive());
      if (!r) continue;
      auto item = *r;
      if (!item) co_return;
      // Consumers run on different pool threads and share the set. The lock is released before the
      // next co_await, so it is never held across a suspension.
      std::lock_guard lock(mutex);
      received.insert(*item);
    }
  };
  std::vector<std::future<void>> done;
  for (int p = 0; p < kProducers; ++p) {
    // Each coroutine gets its own strand, because the pool has four threads and the two sides of a
    // timeout race must not run at the same time. Steps of 1000 with 200 items each keep the
    // producers' values apart: 0 to 199, 1000 to 1199 and so on.
    done.push_back(asio::co_spawn(asio::make_strand(pool), producer(p * 1000), asio::use_future));
  }
  for (unsigned c = 0; c < 3; ++c) {
    done.push_back(asio::co_spawn(asio::make_strand(pool), consumer(c + 1), asio::use_future));
  }
  // Waits for every coroutine and rethrows what it threw; after this nothing touches `received`
  // any more, so it is read without the lock.
  for (auto& d : done) d.get();
  std::multiset<int> expected;
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < kPerProducer; ++i) expected.insert(p * 1000 + i);
  }
  EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace oxbrow::core::async
