#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "runtime/workers.hpp"
#include "support/configs.hpp"
#include "support/service.hpp"

namespace oxbrow::runtime {
namespace {

using namespace oxbrow::runtime::testing;
using namespace std::chrono_literals;

TEST(WorkerPool, EachWorkerIsOneThreadAndJoinRunsWhatIsLeft) {
  auto pool = WorkerPool::start(3, "oxbrow-test");
  ASSERT_TRUE(pool);
  ASSERT_EQ((*pool)->size(), 3u);
  std::vector<std::thread::id> ids(3);
  std::atomic<int> ran{0};
  for (std::size_t i = 0; i < 3; ++i) {
    for (int n = 0; n < 50; ++n) {
      boost::asio::post((*pool)->executor(i), [&, i] {
        if (ids[i] == std::thread::id()) ids[i] = std::this_thread::get_id();
        EXPECT_EQ(ids[i], std::this_thread::get_id()) << "worker " << i << " is one thread";
        ++ran;
      });
    }
  }
  (*pool)->join();
  EXPECT_EQ(ran.load(), 150) << "join lets every worker finish its queue";
  EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), 3u);

  auto turns = WorkerPool::start(2, "oxbrow-test");
  ASSERT_TRUE(turns);
  const auto first = (*turns)->next();
  EXPECT_NE((*turns)->next(), first);
  EXPECT_EQ((*turns)->next(), first) << "handed out in turn";
  EXPECT_TRUE(WorkerPool::start(0, "oxbrow-test").value()->size() == 1u) << "never fewer than one worker";
}

// A connection counts on the worker that runs it from the occupant's making to its drop, moved
// or not; the workers compare those counts without a lock.
TEST(WorkerPool, ConnectionsCountOnTheWorkerTheyLiveOn) {
  auto pool = WorkerPool::start(3, "oxbrow-test");
  ASSERT_TRUE(pool);
  WorkerPool& workers = **pool;
  EXPECT_FALSE(workers.another_holds_fewer(0)) << "no worker holds fewer than none";
  {
    auto first = workers.occupy(workers.executor(1));
    EXPECT_EQ(workers.live(1), 1u);
    EXPECT_TRUE(workers.another_holds_fewer(1));
    EXPECT_FALSE(workers.another_holds_fewer(0));
    WorkerPool::Occupant moved = std::move(first);
    auto second = workers.occupy(workers.executor(1));
    EXPECT_EQ(workers.live(1), 2u) << "a move counts nothing twice";
    second = std::move(moved);
    EXPECT_EQ(workers.live(1), 1u) << "the occupant moved over is let go";
    EXPECT_EQ(workers.closed(1), 1u);
    boost::asio::io_context elsewhere;
    auto foreign = workers.occupy(elsewhere.get_executor());
    for (std::size_t i = 0; i < workers.size(); ++i) EXPECT_EQ(workers.live(i), i == 1 ? 1u : 0u) << "worker " << i;
  }
  EXPECT_EQ(workers.live(1), 0u);
  EXPECT_EQ(workers.closed(1), 2u);
  EXPECT_EQ(workers.closed(0) + workers.closed(2), 0u);
  EXPECT_FALSE(workers.another_holds_fewer(1));
}

// Every worker waits on a socket of its own (with SO_REUSEPORT its own socket, without it a
// duplicate of the one listening socket), all sharing the listener's limit: a socket whose loop
// waits for a client must not keep the permit that another socket's client needs.
TEST(WorkerPool, ListenerKeepsOneLimitAcrossItsSockets) {
  for (const bool reuse_port : {true, false}) {
    SCOPED_TRACE(reuse_port ? "reuse_port" : "one socket");
    auto config = one_listener();
    config.listeners[0].reuse_port = reuse_port;
    config.listeners[0].connection_limit = 1;
    RunningService service(config);
    ASSERT_TRUE(service.wait_ready()) << service.prepare_error;
    const std::string greeting("\x05\x01\x00", 3);
    const std::string chosen("\x05\x00", 2);
    for (int round = 0; round < 6; ++round) {
      Client first(service.port());
      ASSERT_TRUE(first.connected());
      first.send(greeting);
      ASSERT_EQ(first.receive(3s), chosen) << "round " << round;
      Client second(service.port());
      ASSERT_TRUE(second.connected());
      second.send(greeting);
      EXPECT_EQ(second.receive(200ms), std::string()) << "round " << round << ": beyond the limit";
      first.close();
      EXPECT_EQ(second.receive(3s), chosen) << "round " << round << ": served once the permit is back";
    }
  }
}

// A worker takes a few queued clients per wake-up and waits again: clients left in the queue
// after a batch are served without a further client arriving to wake anyone.
TEST(WorkerPool, QueuedClientsBeyondOneBatchAreAllServed) {
  for (const bool reuse_port : {true, false}) {
    SCOPED_TRACE(reuse_port ? "reuse_port" : "one socket");
    auto config = one_listener();
    config.listeners[0].reuse_port = reuse_port;
    RunningService service(config);
    ASSERT_TRUE(service.wait_ready()) << service.prepare_error;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 32; ++i) {
      clients.push_back(std::make_unique<Client>(service.port()));
      ASSERT_TRUE(clients.back()->connected());
    }
    for (auto& client : clients) client->send(std::string("\x05\x01\x00", 3));
    for (std::size_t i = 0; i < clients.size(); ++i) {
      EXPECT_EQ(clients[i]->receive(3s), std::string("\x05\x00", 2)) << "client " << i;
    }
  }
}

}  // namespace
}  // namespace oxbrow::runtime
