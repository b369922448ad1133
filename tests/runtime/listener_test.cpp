#include <chrono>

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/log.hpp"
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
