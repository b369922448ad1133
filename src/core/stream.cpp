#include "core/stream.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace oxbrow::core {

void StreamImpl::async_wait_readable(ShutdownHandler handler) {
  detail::post_completion(get_executor(), std::move(handler), {});
}

namespace detail {

bool socket_readable_now(int descriptor) noexcept {
  char byte;
  for (;;) {
    if (::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return true;
    if (errno != EINTR) return errno != EAGAIN && errno != EWOULDBLOCK;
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
