#pragma once
// What the reverse-tunnel tests share: a server of either kind running on a thread of its own,
// and blocking loopback sockets that give up after a few seconds instead of hanging a test.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "core/async/until_cancelled.hpp"
#include "core/clock.hpp"
#include "protocol/reverse/settings.hpp"
#include "support/loopback.hpp"

namespace oxbrow::protocol::reverse::harness {

namespace net = boost::asio;

inline Endpoint loopback(unsigned short port = 0) { return Endpoint(net::ip::make_address("127.0.0.1"), port); }

// A native reverse server on loopback that expects the credentials "user" and "secret".
inline ReverseServerSettings server_settings() {
  ReverseServerSettings settings;
  settings.control_bind = loopback();
  settings.external_bind = loopback();
  settings.auth_username = "user";
  settings.auth_password = core::SecretString("secret");
  return settings;
}

// Checks `ready` every 10 ms for up to `limit` of real time.
template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(10)) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// A loopback connection whose reads give up after three seconds.
inline int connect_patiently(unsigned short port) {
  const int fd = test_support::connect_loopback(port);
  const timeval limit{3, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

inline bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Up to `size` bytes, fewer at the end of the stream or when the reads give up.
inline std::string receive_text(int fd, std::size_t size) {
  std::string got;
  char buf[256];
  while (got.size() < size) {
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The peer closed the connection: a read sees its end rather than giving up.
inline bool closed_by_peer(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// How a tunnel end opens at a server: the native control connection sends a credential line and
// reads its acknowledgement; a vexo backward channel sends the bare credentials.
struct Opening {
  std::string bytes;
  bool acknowledged = false;
};

inline int open_tunnel_end(unsigned short port, const Opening& opening) {
  const int fd = connect_patiently(port);
  EXPECT_TRUE(send_text(fd, opening.bytes));
  if (opening.acknowledged) {
    EXPECT_EQ(receive_text(fd, 1), std::string(1, '\x01'));
  }
  return fd;
}

// A reverse server (native or vexo backward) bound on loopback and served on a thread of its own
// until the object goes, with other work of the test alongside it.
template <class Server>
class Running {
 public:
  template <class Settings>
  explicit Running(Settings settings, const core::Clock& clock = core::steady_clock())
      : Running(std::move(settings), clock, [](Server&) {}) {}
  // `prepare` is given the server before it binds, to hand it what it takes only then.
  template <class Settings, class Prepare>
  Running(Settings settings, const core::Clock& clock, Prepare prepare) : server_(std::move(settings), clock) {
    prepare(server_);
    auto bound = server_.bind(io_.get_executor());
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().to_string());
    if (bound) control_port_ = bound->port();
    net::co_spawn(io_, server_.serve(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Running() {
    net::post(io_, [this] {
      server_.shutdown_token().cancel();
      stop_.cancel();
    });
    thread_.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Runs the coroutine `start()` gives on the server's thread until the server goes; `start`
  // (and what it holds) lives as long as that coroutine.
  template <class Start>
  void run_alongside(Start start) {
    net::co_spawn(io_, [stop = stop_, start = std::move(start)]() -> net::awaitable<void> {
      co_await core::async::run_until_cancelled(stop, start());
    }, net::detached);
  }

  Server& server() { return server_; }
  unsigned short control_port() const { return control_port_; }
  unsigned short external_port() { return server_.external_address()->port(); }

 private:
  net::io_context io_{1};
  Server server_;
  unsigned short control_port_ = 0;
  core::async::CancellationToken stop_;
  std::thread thread_;
};

// With the client's tunnel end queued at `running` and its relay waiting on both idle limits,
// lets that end expire at `idle`, waits until the client has opened one in its place, and checks
// that the next external client is carried through to the echo target.
template <class Server>
void expect_served_after_expiry(Running<Server>& running, core::ManualClock& clock,
                                const std::atomic<int>& target_connections, core::Clock::duration idle) {
  ASSERT_TRUE(eventually([&] { return target_connections == 1 && clock.sleepers() == 2; }));
  clock.advance(idle);
  ASSERT_TRUE(eventually([&] { return target_connections == 2; }));
  const int external = connect_patiently(running.external_port());
  ASSERT_TRUE(send_text(external, "ping"));
  EXPECT_EQ(receive_text(external, 4), "ping");
  ::close(external);
}

}  // namespace oxbrow::protocol::reverse::harness
