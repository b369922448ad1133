#pragma once
// An admin server on 127.0.0.1 run on a thread of its own, driven over real sockets, with the
// fake service of fake_service.hpp.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "admin/fake_service.hpp"
#include "admin/server.hpp"
#include "support/loopback.hpp"

namespace oxbrow::admin::testing {

// The admin server on 127.0.0.1, on one io_context thread, until the harness goes.
class AdminHarness {
 public:
  explicit AdminHarness(std::shared_ptr<FakeView> fake = std::make_shared<FakeView>(),
                        std::shared_ptr<core::ManualClock> manual = std::make_shared<core::ManualClock>())
      : view(std::move(fake)), clock(std::move(manual)), state(state_for(view, clock)) {
    auto listener = AdminServer::bind(io_.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(listener);
    port = listener->local_endpoint().port();
    boost::asio::co_spawn(io_, run(std::move(*listener)), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AdminHarness() {
    shutdown.cancel();
    connections.stop.cancel();
    boost::asio::post(io_, [this] { connections.tracker.close(); });
    thread_.join();
  }
  AdminHarness(const AdminHarness&) = delete;
  AdminHarness& operator=(const AdminHarness&) = delete;

  // Waits (for at most twenty seconds: a loaded machine may take seconds to accept and arm 64
  // connections under the sanitizer) until the server thread has armed `count` timers on the
  // clock, so that advancing it reaches them.
  bool await_sleepers(std::size_t count) const {
    for (int i = 0; i < 4000 && clock->sleepers() != count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return clock->sleepers() == count;
  }

  std::shared_ptr<FakeView> view;
  std::shared_ptr<core::ManualClock> clock;
  AdminState state;
  uint16_t port = 0;
  core::async::CancellationToken shutdown;
  AdminConnections connections;
  std::atomic<bool> loop_ended{false};

 private:
  boost::asio::awaitable<void> run(boost::asio::ip::tcp::acceptor listener) {
    auto result = co_await AdminServer::run(std::move(listener), state, shutdown, connections);
    EXPECT_TRUE(result);
    loop_ended.store(true);
  }

  boost::asio::io_context io_{1};
  std::thread thread_;
};

// A blocking client socket with a receive bound, so a test never hangs on a silent server.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(test_support::connect_loopback(port)) {
    EXPECT_GE(fd_, 0);
    timeval bound{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Everything until the server closes (or five quiet seconds).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // One response: its head, then as many bytes as its Content-Length gives.
  std::string read_response() {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out.push_back(c);
    const auto at = out.find("Content-Length: ");
    if (at == std::string::npos) return out;
    std::size_t length = std::stoul(out.substr(at + 16));
    char buf[4096];
    while (length > 0) {
      const ssize_t n = ::recv(fd_, buf, std::min(length, sizeof buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      length -= static_cast<std::size_t>(n);
    }
    return out;
  }

  // The server closed the connection within the receive bound: end of stream, or a reset when it
  // closed before reading what the client had sent.
  bool closed_by_server() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
};

}  // namespace oxbrow::admin::testing
