#pragma once
// An admin server on 127.0.0.1 run on a thread of its own, driven over real sockets, with the
// fake service of fake_service.hpp; and one admin connection over an in-memory stream that the
// test runs step by step.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "admin/fake_service.hpp"
#include "admin/server.hpp"
#include "core/duplex_stream.hpp"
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
  // `begun` also waits for that many waits to have been asked for in all: an answer's write has
  // a deadline of its own, armed beside the connection's as the next head's is, and a client can
  // read the answer before the server has let that deadline go and armed the next head's.
  bool await_sleepers(std::size_t count, std::size_t begun = 0) const {
    for (int i = 0; i < 4000; ++i) {
      if (clock->sleepers() == count && clock->waits_begun() >= begun) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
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

// One connection served over an in-memory stream, its lifetime included, on an event loop that only
// the test runs: each step runs the loop until nothing is left to do, so the server has taken in
// all the client sent before the clock moves. The in-memory reads complete as a socket's do: a
// read that finds bytes waiting is done at once, its completion queued, beyond the reach of a
// cancellation that comes after it.
class InMemoryConnection {
 public:
  InMemoryConnection() {
    auto pair = core::make_duplex_pair(io.get_executor());
    client_ = std::move(pair.first);
    server_ = std::move(pair.second);
    boost::asio::co_spawn(io, serve(), boost::asio::detached);
    io.poll();
  }
  ~InMemoryConnection() {
    client_.close();
    server_.close();
    io.poll();
  }
  InMemoryConnection(const InMemoryConnection&) = delete;
  InMemoryConnection& operator=(const InMemoryConnection&) = delete;

  // Hands `bytes` to the server's side of the stream without running the loop.
  void put(std::string_view bytes) {
    client_.async_write_some(boost::asio::buffer(bytes), [](boost::system::error_code, std::size_t) {});
  }
  // put, then runs the loop.
  void send(std::string_view bytes) {
    put(bytes);
    io.poll();
  }
  // Moves the clock, then runs the loop.
  void advance(core::Clock::duration d) {
    clock->advance(d);
    io.poll();
  }
  // What the server wrote so far, `most` bytes at most.
  std::string received(std::size_t most = std::string::npos) {
    std::string out;
    while (out.size() < most) {
      char buf[4096];
      std::optional<std::size_t> got;
      boost::asio::cancellation_signal give_up;
      client_.async_read_some(boost::asio::buffer(buf, std::min(sizeof buf, most - out.size())),
                              boost::asio::bind_cancellation_slot(
                                  give_up.slot(), [this, &got](boost::system::error_code ec, std::size_t n) {
                                    if (ec && ec != boost::asio::error::operation_aborted) end_ = ec;
                                    got = ec ? 0 : n;
                                  }));
      io.poll();
      if (!got) {
        give_up.emit(boost::asio::cancellation_type::terminal);
        io.poll();
      }
      if (!got || *got == 0) break;
      out.append(buf, *got);
    }
    return out;
  }
  bool ended() const { return ended_; }
  // The client has read to the end of what the server sent, and the server's side ended
  // abortively.
  bool reset() const { return end_ == boost::asio::error::connection_reset; }

  boost::asio::io_context io{1};
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
  AdminState state = state_for(view, clock);

 private:
  // The loop goes on running once the server is done, so that what it left can still be read.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_ = boost::asio::make_work_guard(io);
  boost::asio::awaitable<void> serve() {
    co_await serve_admin_stream(server_, {boost::asio::ip::make_address("127.0.0.1"), 40000}, state, limiter_);
    ended_ = true;
  }

  AuthFailureLimiter limiter_{clock};
  core::BoxedStream client_;
  core::BoxedStream server_;
  bool ended_ = false;
  boost::system::error_code end_;
};

}  // namespace oxbrow::admin::testing
