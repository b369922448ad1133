/*
 * Gives tests real TCP sockets on loopback: servers with a thread for each connection, plain
 * client connects, and ports held so that a connect is refused or left waiting. A socket bound to
 * port 0 gets its number from the kernel, and getsockname reads it back. The server's threads
 * share the list of open descriptors under one mutex, and its destructor relies on stopping the
 * acceptor before the connections. The connect helpers leave the descriptor for the caller to
 * close.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace oxbrow::test_support {
namespace {

// The loopback address of `family` with `port`, and its length.
socklen_t loopback_sockaddr(Family family, uint16_t port, sockaddr_storage& storage) {
  storage = {};
  if (family == Family::V4) {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in6&>(storage);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  return sizeof a;
}

// A socket bound to the loopback address with `port` (0: the kernel picks), or -1; `port` is the
// one it got.
int try_bind(Family family, uint16_t& port) {
  const int fd = ::socket(family == Family::V4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr;
  socklen_t len = loopback_sockaddr(family, port, addr);
  // getsockname overwrites addr with the bound address, which turns a requested port 0 into the
  // real number. On failure the caller's port is left as it was.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(family == Family::V4 ? reinterpret_cast<sockaddr_in&>(addr).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
  return fd;
}

int bound_socket(Family family, uint16_t& port) {
  port = 0;
  const int fd = try_bind(family, port);
  if (fd < 0) throw std::runtime_error(std::string("cannot bind a loopback socket on ") + loopback_address(family));
  return fd;
}

}  // namespace

const char* loopback_address(Family family) { return family == Family::V4 ? "127.0.0.1" : "::1"; }

int connect_loopback(uint16_t port, Family family) {
  const int fd = ::socket(family == Family::V4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr;
  const socklen_t len = loopback_sockaddr(family, port, addr);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

int connect_ipv4(const char* address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Parsed before the socket exists, so a malformed address returns with no descriptor to close.
  if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

LoopbackServer::LoopbackServer(std::function<void(int)> serve, Family family)
    : serve_(std::move(serve)), family_(family) {
  fd_ = bound_socket(family, port_);
  // The destructor does not run when a constructor throws, so the descriptor is closed here.
  if (::listen(fd_, 64) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen failed on a loopback socket");
  }
  // Started last, since the loop uses the members set up above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown makes the blocked accept4 fail and the loop return. Once it is joined, no
  // connection or thread can be added, so threads_ can be walked below without the lock.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int c : connections_) ::shutdown(c, SHUT_RDWR);
  }
  // Joined outside the lock, because a finishing thread takes mutex_ to remove its connection and
  // would otherwise block forever.
  for (auto& t : threads_) t.join();
  ::close(fd_);
}

std::string LoopbackServer::address() const {
  const std::string host = loopback_address(family_);
  return (family_ == Family::V4 ? host : "[" + host + "]") + ":" + std::to_string(port_);
}

void LoopbackServer::accept_loop() {
  for (;;) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::lock_guard lock(mutex_);
    connections_.push_back(c);
    threads_.emplace_back([this, c] {
      serve_(c);
      std::lock_guard done(mutex_);
      // Removal and close share one hold of the lock, so the destructor cannot shut down a number
      // the kernel has already given to another socket.
      connections_.erase(std::find(connections_.begin(), connections_.end(), c));
      ::close(c);
    });
  }
}

void echo(int fd) {
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
  }
}

void hello(int fd) {
  char buf[4096];
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  [[maybe_unused]] auto sent = ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
}

// The kernel picks the IPv4 port; the same number on ::1 may be taken, and then another is tried.
ClosedPort::ClosedPort() {
  for (int attempt = 0; attempt < 50 && v6_ < 0; ++attempt) {
    if (v4_ >= 0) ::close(v4_);
    v4_ = bound_socket(Family::V4, port_);
    // A copy, since try_bind writes to its argument.
    uint16_t same = port_;
    v6_ = try_bind(Family::V6, same);
  }
  if (v6_ < 0) throw std::runtime_error("no port free on both 127.0.0.1 and ::1");
}

ClosedPort::~ClosedPort() {
  ::close(v4_);
  ::close(v6_);
}

UnansweredPort::UnansweredPort() {
  listener_ = bound_socket(Family::V4, port_);
  // With no backlog one connection fills the queue.
  if (::listen(listener_, 0) != 0) throw std::runtime_error("cannot listen on a loopback socket");
  // The kernel completes the handshake without an accept, so this connect returns while the
  // connection stays in the queue.
  queued_ = connect_loopback(port_);
  if (queued_ < 0) throw std::runtime_error("cannot fill the accept queue of a loopback socket");
}

UnansweredPort::~UnansweredPort() {
  ::close(queued_);
  ::close(listener_);
}

}  // namespace oxbrow::test_support
