#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/tcp_listener.hpp"
#include "runtime/listener.hpp"

namespace oxbrow::runtime {
namespace {

using namespace std::chrono_literals;

int socket_option(int fd, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  ::getsockopt(fd, SOL_SOCKET, option, &value, &len);
  return value;
}

TEST(TcpListener, BindsWithItsSocketOptions) {
  boost::asio::io_context io;
  const Endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
  auto plain = bind_tcp_listener(io.get_executor(), loopback, false);
  ASSERT_TRUE(plain) << plain.error().to_string();
  const int fd = plain->native_handle();
  EXPECT_EQ(socket_option(fd, SO_REUSEADDR), 1);
  EXPECT_EQ(socket_option(fd, SO_REUSEPORT), 0);
  EXPECT_EQ(socket_option(fd, SO_ACCEPTCONN), 1);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "the host spawns programs; listeners must not leak into them";
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

  auto shared = bind_tcp_listener(io.get_executor(), loopback, true);
  ASSERT_TRUE(shared);
  EXPECT_EQ(socket_option(shared->native_handle(), SO_REUSEPORT), 1);

  auto taken = bind_tcp_listener(io.get_executor(), plain->local_endpoint(), false);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().to_string(), "Address already in use (os error 98)");
}

// A worker's share of a listening socket takes connections from the same queue, leaks into no
// spawned program, and keeps listening when the socket it was shared from is closed.
TEST(TcpListener, SharedSocketTakesFromTheSameQueue) {
  boost::asio::io_context io;
  auto listener = bind_tcp_listener(io.get_executor(), Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), false);
  ASSERT_TRUE(listener);
  auto shared = core::share_tcp_listener(*listener, io.get_executor());
  ASSERT_TRUE(shared) << shared.error().to_string();
  EXPECT_NE(shared->native_handle(), listener->native_handle());
  EXPECT_NE(::fcntl(shared->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  const uint16_t port = listener->local_endpoint().port();
  EXPECT_EQ(shared->local_endpoint().port(), port);
  listener->close();

  boost::asio::ip::tcp::socket client(io);
  client.connect(Endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  // On loopback the handshake is complete once connect returns: the client is queued.
  auto accepted = accept_ready(*shared, io.get_executor());
  ASSERT_TRUE(accepted) << accepted.error().message();
  ASSERT_TRUE(*accepted) << "the connection reaches the shared socket";
  EXPECT_EQ((*accepted)->peer, client.local_endpoint());
  auto empty = accept_ready(*shared, io.get_executor());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty) << "an empty queue is no error";
}

// Whether every waiter's thread is asleep (in its event loop's epoll_wait: it has nothing else
// to wait for), within five seconds.
template <typename Waiters>
bool all_asleep(const Waiters& waiters) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  auto asleep = [](pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return tid != 0 && end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
  };
  while (std::chrono::steady_clock::now() < until) {
    if (std::all_of(waiters.begin(), waiters.end(), [&](const auto& w) { return asleep(w->tid.load()); })) return true;
    std::this_thread::yield();
  }
  return false;
}

// Workers waiting on shares of one socket, each on a thread of its own: with exclusive
// wake-ups one connection wakes one of them, the first idle one in the order they registered,
// so connections made one at a time all go to the first; a waiter moved to the back lets the
// next one in the order take the following connections.
TEST(TcpListener, SharedSocketWakesTheFirstIdleWaiterOnePerConnection) {
  constexpr int kWaiters = 4;
  constexpr int kConnections = 5 * kWaiters;
  struct Waiter {
    boost::asio::io_context io{1};
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    std::optional<core::ExclusiveWakeup> wakeup;
    std::atomic<int> wakes{0};
    std::atomic<int> accepted{0};
    std::function<void()> wait;
    std::atomic<pid_t> tid{0};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Waiter>> waiters;
  std::mutex mutex;
  std::condition_variable changed;
  int total_accepted = 0;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> kept;
  for (int i = 0; i < kWaiters; ++i) {
    auto waiter = std::make_unique<Waiter>();
    auto acceptor = i == 0 ? bind_tcp_listener(waiter->io.get_executor(),
                                               Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), false)
                           : core::share_tcp_listener(*waiters.front()->acceptor, waiter->io.get_executor());
    ASSERT_TRUE(acceptor);
    waiter->acceptor.emplace(std::move(*acceptor));
    waiter->wakeup = core::ExclusiveWakeup::make(*waiter->acceptor);
    ASSERT_TRUE(waiter->wakeup) << "waiter " << i;
    waiters.push_back(std::move(waiter));
  }
  const uint16_t port = waiters.front()->acceptor->local_endpoint().port();
  for (auto& waiter : waiters) {
    Waiter* w = waiter.get();
    w->wait = [&, w] {
      w->acceptor->async_wait(boost::asio::socket_base::wait_read, [&, w](boost::system::error_code ec) {
        if (ec) return;
        ++w->wakes;
        while (auto accepted = accept_ready(*w->acceptor, w->io.get_executor())) {
          if (!*accepted) break;
          ++w->accepted;
          const std::lock_guard lock(mutex);
          kept.push_back(std::make_unique<boost::asio::ip::tcp::socket>(std::move((*accepted)->socket)));
          ++total_accepted;
          changed.notify_all();
        }
        w->wait();
      });
    };
    boost::asio::post(w->io, w->wait);
    w->thread = std::thread([w] {
      w->tid = ::gettid();
      w->io.run();
    });
  }
  boost::asio::io_context client_io;
  std::vector<boost::asio::ip::tcp::socket> clients;
  auto connect_one = [&] {
    // The kernel skips a waiter that is not asleep in its epoll set: connect only once every
    // worker is back there, so that the order alone decides who is woken.
    ASSERT_TRUE(all_asleep(waiters)) << "connection " << clients.size();
    clients.emplace_back(client_io).connect(Endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return total_accepted == static_cast<int>(clients.size()); }))
        << "connection " << clients.size();
  };
  for (int n = 1; n <= kConnections; ++n) ASSERT_NO_FATAL_FAILURE(connect_one());
  // Each waiter in turn goes to the back, from its own thread: the next one takes a connection.
  for (int i = 0; i + 1 < kWaiters; ++i) {
    std::promise<void> moved;
    boost::asio::post(waiters[i]->io, [&, i] {
      waiters[i]->wakeup->to_back();
      moved.set_value();
    });
    moved.get_future().wait();
    ASSERT_NO_FATAL_FAILURE(connect_one());
  }
  for (auto& waiter : waiters) {
    boost::asio::post(waiter->io, [w = waiter.get()] { w->acceptor->close(); });
    waiter->thread.join();
  }
  int wakes = 0;
  for (int i = 0; i < kWaiters; ++i) {
    wakes += waiters[i]->wakes.load();
    EXPECT_EQ(waiters[i]->accepted.load(), i == 0 ? kConnections : 1) << "waiter " << i;
  }
  EXPECT_EQ(wakes, kConnections + kWaiters - 1) << "one wake-up per connection, not one per waiter";
  {
    const std::lock_guard lock(mutex);
    kept.clear();
  }
}

TEST(AcceptErrors, PauseOnlyForErrorsThatAreNotTransient) {
  struct Case {
    boost::system::error_code error;
    bool pauses;
  };
  const std::vector<Case> cases = {
      {boost::system::error_code(EMFILE, boost::system::system_category()), true},
      {boost::system::error_code(EINTR, boost::system::system_category()), false},
      {boost::system::error_code(ECONNABORTED, boost::system::system_category()), false},
  };
  for (const auto& c : cases) {
    core::log::ScopedCapture capture;
    core::ManualClock clock;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, handle_accept_error("tcp", c.error, clock), boost::asio::detached);
    io.poll();
    if (c.pauses) {
      EXPECT_TRUE(capture.events().empty()) << "logged only after the pause";
      EXPECT_EQ(clock.sleepers(), 1u);
      clock.advance(99ms);
      io.poll();
      EXPECT_TRUE(capture.events().empty()) << "the pause is 100 ms";
      clock.advance(1ms);
    } else {
      EXPECT_EQ(clock.sleepers(), 0u) << "no pause for a transient error";
    }
    io.run();
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, core::log::Level::error);
    EXPECT_EQ(events[0].message, "tcp accept error: " + core::IoError::from_error_code(c.error).to_string());
  }
}

}  // namespace
}  // namespace oxbrow::runtime
