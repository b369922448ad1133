#include "core/tcp_listener.hpp"

#include <sys/epoll.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/log.hpp"

namespace oxbrow::core {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// epoll_ctl as the kernel does it, except that the next additions fail with ENOMEM as counted
// here, the exclusive ones and the others apart.
struct ScriptedEpoll {
  static inline int failing_exclusive_adds = 0;
  static inline int failing_plain_adds = 0;
  // The events of the last addition that succeeded.
  static inline std::optional<std::uint32_t> added;

  static int ctl(int epoll_fd, int op, int fd, epoll_event* event) {
    // The structure is packed: its fields are read by value.
    const std::uint32_t events = event ? event->events : 0;
    if (op == EPOLL_CTL_ADD) {
      int& failing = (events & EPOLLEXCLUSIVE) != 0 ? failing_exclusive_adds : failing_plain_adds;
      if (failing > 0) {
        --failing;
        errno = ENOMEM;
        return -1;
      }
    }
    const int done = ::epoll_ctl(epoll_fd, op, fd, event);
    if (done == 0 && op == EPOLL_CTL_ADD) added = events;
    return done;
  }
};

// A waiter whose re-registration fails at the addition must still be woken by a connection:
// it tries again, then takes the event loop's own registration, and says so.
TEST(ExclusiveWakeup, ToBackKeepsTheSocketInTheLoopWhenTheAdditionFails) {
  const struct {
    const char* name;
    int failing_exclusive_adds;
    int failing_plain_adds;
    bool exclusive;
    bool woken;
    const char* logged;
  } cases[] = {
      {"added at once", 0, 0, true, true, nullptr},
      {"added on a second try", 1, 0, true, true, nullptr},
      {"added as the loop registered it", 100, 0, false, true,
       "listening socket woken without exclusive wake-ups after a failed re-registration"},
      {"not added at all", 100, 100, false, false,
       "listening socket left this worker's event loop after a failed re-registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    net::io_context io;
    auto acceptor = bind_tcp_listener(io.get_executor(), {net::ip::make_address("127.0.0.1"), 0}, false);
    ASSERT_TRUE(acceptor);
    const auto wakeup = ExclusiveWakeup::make(*acceptor, ScriptedEpoll::ctl);
    ASSERT_TRUE(wakeup);
    ScriptedEpoll::failing_exclusive_adds = c.failing_exclusive_adds;
    ScriptedEpoll::failing_plain_adds = c.failing_plain_adds;
    ScriptedEpoll::added.reset();
    wakeup->to_back();
    ScriptedEpoll::failing_exclusive_adds = 0;
    ScriptedEpoll::failing_plain_adds = 0;
    if (c.woken) {
      EXPECT_EQ(ScriptedEpoll::added.value_or(0) & EPOLLEXCLUSIVE, c.exclusive ? EPOLLEXCLUSIVE : 0u);
    }
    const auto events = capture.events();
    if (c.logged) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, c.logged);
      EXPECT_EQ(events[0].field("error"), "Cannot allocate memory (os error 12)");
    } else {
      EXPECT_TRUE(events.empty());
    }
    if (!c.woken) continue;
    bool woken = false;
    acceptor->async_wait(net::socket_base::wait_read, [&](boost::system::error_code ec) { woken = !ec; });
    net::ip::tcp::socket client(io);
    client.connect(acceptor->local_endpoint());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!woken && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
    EXPECT_TRUE(woken) << "a connection wakes the waiter";
  }
}

}  // namespace
}  // namespace oxbrow::core
