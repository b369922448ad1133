#include "core/tcp_listener.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oxbrow::core {
namespace {

namespace net = boost::asio;
using Endpoint = net::ip::tcp::endpoint;

class FdGuard {
 public:
  explicit FdGuard(int fd) noexcept : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

IoError last_os_error() { return IoError::from_errno(errno); }

Endpoint endpoint_from(const sockaddr_storage& storage) {
  Endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, std::min<std::size_t>(sizeof storage, endpoint.capacity()));
  return endpoint;
}

}  // namespace

Result<std::optional<Accepted>, boost::system::error_code> accept_ready(net::ip::tcp::acceptor& acceptor,
                                                                        const net::any_io_executor& executor) {
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Accepted>();
    return unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
  FdGuard guard(fd);
  const Endpoint peer_endpoint = endpoint_from(peer);
  boost::system::error_code ec;
  net::ip::tcp::socket socket(executor);
  socket.assign(peer_endpoint.protocol(), guard.get(), ec);
  if (ec) return unexpected(ec);
  guard.release();
  return std::optional<Accepted>(Accepted{std::move(socket), peer_endpoint});
}

Result<net::ip::tcp::acceptor, IoError> bind_tcp_listener(const net::any_io_executor& executor, const Endpoint& address,
                                                          bool reuse_port) {
  const int family = address.protocol().family();
  FdGuard fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return unexpected(last_os_error());
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return unexpected(last_os_error());
  if (reuse_port && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return unexpected(last_os_error());
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return unexpected(last_os_error());
  if (::bind(fd.get(), address.data(), static_cast<socklen_t>(address.size())) != 0) {
    return unexpected(last_os_error());
  }
  if (::listen(fd.get(), kListenBacklog) != 0) return unexpected(last_os_error());
  boost::system::error_code ec;
  net::ip::tcp::acceptor acceptor(executor);
  acceptor.assign(address.protocol(), fd.get(), ec);
  if (ec) return unexpected(IoError::from_error_code(ec));
  fd.release();
  return acceptor;
}

Result<net::ip::tcp::acceptor, IoError> share_tcp_listener(net::ip::tcp::acceptor& listener,
                                                           const net::any_io_executor& executor) {
  FdGuard fd(::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0));
  if (fd.get() < 0) return unexpected(last_os_error());
  boost::system::error_code ec;
  net::ip::tcp::acceptor shared(executor);
  const Endpoint local = listener.local_endpoint(ec);
  if (!ec) shared.assign(local.protocol(), fd.get(), ec);
  if (ec) return unexpected(IoError::from_error_code(ec));
  fd.release();
  return shared;
}

net::awaitable<Result<Accepted, boost::system::error_code>> accept_next(net::ip::tcp::acceptor& acceptor,
                                                                       const net::any_io_executor& executor) {
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(net::socket_base::wait_read, net::as_tuple(net::use_awaitable));
    if (ec) co_return unexpected(ec);
    auto accepted = accept_ready(acceptor, executor);
    if (!accepted) co_return unexpected(accepted.error());
    if (*accepted) co_return std::move(**accepted);
  }
}

}  // namespace oxbrow::core
