#pragma once
// Loopback origins on a port the kernel picks (port 0), served on threads of their own, and a
// port that refuses connections for as long as the test holds it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oxbrow::test_support {

enum class Family { V4, V6 };

// "127.0.0.1" or "::1".
const char* loopback_address(Family family);

// A connected blocking socket to the loopback address, or -1.
int connect_loopback(uint16_t port, Family family = Family::V4);
// A connected blocking socket to the IPv4 `address` (another of 127.0.0.0/8, say), or -1.
int connect_ipv4(const char* address, uint16_t port);

// Serves every connection with `serve(fd)` on a thread of its own; the connection is closed
// when `serve` returns, and every one still open is shut down when the server goes.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve, Family family = Family::V4);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const noexcept { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string address() const;

 private:
  void accept_loop();

  std::function<void(int)> serve_;
  Family family_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Connection handlers: every byte back; one HTTP request answered with "hello".
void echo(int fd);
void hello(int fd);

// A port with sockets bound to it on 127.0.0.1 and ::1 and not listening: a connection to it is
// refused on either address, and no other process can take it while the object lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const noexcept { return port_; }

 private:
  int v4_ = -1;
  int v6_ = -1;
  uint16_t port_ = 0;
};

// A listening port on 127.0.0.1 whose accept queue is full and never drained: the kernel drops
// every further connection's opening, so a connect to it waits unanswered until its caller gives
// up.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  uint16_t port() const noexcept { return port_; }

 private:
  int listener_ = -1;
  int queued_ = -1;
  uint16_t port_ = 0;
};

}  // namespace oxbrow::test_support
