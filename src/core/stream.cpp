#include "core/stream.hpp"

#include <poll.h>

#include <cerrno>

namespace oxbrow::core {

void StreamImpl::async_wait_readable(ShutdownHandler handler) {
  detail::post_completion(get_executor(), std::move(handler), {});
}

void StreamImpl::abort() noexcept {
  if (net::ip::tcp::socket* socket = base_socket()) detail::reset_on_close(*socket);
  close();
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
