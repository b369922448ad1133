#pragma once
// Listening TCP sockets made the way every listener of the engine makes them: close-on-exec and
// non-blocking from the start, and connections taken with accept4 so that no descriptor leaks
// into programs the host spawns.

#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <sys/epoll.h>

#include "core/error.hpp"
#include "core/result.hpp"

namespace oxbrow::core {

inline constexpr int kListenBacklog = 1024;

// A close-on-exec, non-blocking stream socket with SO_REUSEADDR (and SO_REUSEPORT when asked),
// bound and listening with a backlog of 1024.
Result<boost::asio::ip::tcp::acceptor, IoError> bind_tcp_listener(const boost::asio::any_io_executor& executor,
                                                                  const boost::asio::ip::tcp::endpoint& address,
                                                                  bool reuse_port);

// Another acceptor, registered with `executor`, for the listening socket of `listener`: a
// close-on-exec duplicate of its descriptor, so that every worker can take connections from the
// one listen queue instead of one thread handing them out.
Result<boost::asio::ip::tcp::acceptor, IoError> share_tcp_listener(boost::asio::ip::tcp::acceptor& listener,
                                                                   const boost::asio::any_io_executor& executor);

// The listening socket registered in the epoll set of its acceptor's event loop with
// EPOLLEXCLUSIVE (edge triggered, as the loop registered it), for the duplicates of one socket
// that several workers wait on: the kernel wakes one idle waiter per connection instead of every
// one, the first idle one in the order the waiters were registered. The loop's own attempts to
// re-arm the socket then fail quietly, so the acceptor's waits must start only once an accept has
// found the queue empty.
class ExclusiveWakeup {
 public:
  // The kernel's epoll_ctl, or a stand-in that fails where a test says.
  using EpollCtl = int (*)(int epoll_fd, int op, int fd, epoll_event* event);

  // None, with the registration left as it was, where that cannot be done.
  static std::optional<ExclusiveWakeup> make(boost::asio::ip::tcp::acceptor& acceptor, EpollCtl ctl = ::epoll_ctl);

  // Moves this waiter behind the others in the kernel's order, from the thread of the
  // acceptor's event loop: the waiters ahead of it are tried first for the next connections.
  // Should the socket not go back exclusive, it goes back as the loop registered it, and the
  // worker goes on accepting, woken with the others.
  void to_back() const;

 private:
  ExclusiveWakeup(int epoll_fd, int fd, std::uint64_t data, EpollCtl ctl) noexcept
      : epoll_fd_(epoll_fd), fd_(fd), data_(data), ctl_(ctl) {}

  int epoll_fd_;
  int fd_;
  std::uint64_t data_;
  EpollCtl ctl_;
};

struct Accepted {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;
};

// One accept4 on a ready listening socket, the socket registered with `executor`; none when the
// queue is empty (also when another acceptor of a shared socket took the connection first).
Result<std::optional<Accepted>, boost::system::error_code> accept_ready(boost::asio::ip::tcp::acceptor& acceptor,
                                                                        const boost::asio::any_io_executor& executor);

// Waits until the listening socket is ready, then accepts one connection onto `executor`.
boost::asio::awaitable<Result<Accepted, boost::system::error_code>> accept_next(
    boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::any_io_executor& executor);

}  // namespace oxbrow::core
