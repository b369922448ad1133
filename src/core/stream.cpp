#include "core/stream.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace oxbrow::core {

void StreamImpl::async_wait_readable(ShutdownHandler handler) {
  detail::post_completion(get_executor(), std::move(handler), {});
}

void StreamImpl::abort() noexcept {
  if (net::ip::tcp::socket* socket = base_socket()) detail::reset_on_close(*socket);
  close();
}

std::size_t StreamImpl::untaken_bytes() noexcept {
  net::ip::tcp::socket* socket = base_socket();
  if (socket == nullptr || !socket->is_open()) return 0;
  // A connection that was reset or has timed out keeps its count, but nobody takes it any more.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state == TCP_CLOSE) {
    return 0;
  }
  int queued = 0;
  if (::ioctl(socket->native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

namespace detail {

void reset_on_close(net::ip::tcp::socket& socket) noexcept {
  error_code ignored;
  socket.set_option(net::socket_base::linger(true, 0), ignored);
}

// A poll, not a peek: a peek that meets the socket's pending error (a reset) takes it, and the
// read that follows would find an end of stream in its place.
bool socket_readable_now(int descriptor) noexcept {
  pollfd polled{descriptor, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&polled, 1, 0);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return true;
  }
}

}  // namespace detail

void beast_close_socket(BoxedStream& stream) { stream.close(); }

// A synchronous teardown cannot wait on an asynchronous stream; closing is the best it can do.
void teardown(boost::beast::role_type, BoxedStream& stream, error_code& ec) {
  stream.close();
  ec = {};
}

}  // namespace oxbrow::core
