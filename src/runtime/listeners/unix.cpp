// The Unix-socket listener: one socket at the configured path, whose connections are handed to
// the workers in turn and closed at once over the listener's limit; the socket file goes when
// the listener stops.

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/socket.h>

#include "core/async/semaphore.hpp"
#include "core/log.hpp"
#include "runtime/connection.hpp"
#include "runtime/listener.hpp"
#include "runtime/listeners/listener.hpp"
#include "runtime/listeners/unix_socket.hpp"

namespace oxbrow::runtime {
namespace {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Local = net::local::stream_protocol;

constexpr const char* kTarget = "oxbrow_runtime::supervisor";

// One accept4 on the ready socket, the connection registered with `executor`; none when the
// queue is empty.
core::Result<std::optional<Local::socket>, boost::system::error_code> accept_unix(Local::acceptor& acceptor,
                                                                                const net::any_io_executor& executor) {
  // The flags take effect as the descriptor is created, so no child started in between can inherit
  // it and no later read on it can block the thread.
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // An empty queue is a success that holds an empty optional. The caller can thus tell three
    // outcomes apart: an error, nothing left to accept, and a connection.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Local::socket>();
    return core::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
  boost::system::error_code ec;
  Local::socket socket(executor);
  // The socket owns the descriptor only once assign succeeds. On failure it must be closed by hand
  // or it would leak.
  socket.assign(Local(), fd, ec);
  if (ec) {
    ::close(fd);
    return core::unexpected(ec);
  }
  return std::optional<Local::socket>(std::move(socket));
}

// Runs until the token is cancelled. Both shared pointers are held by value in the coroutine
// frame, so the acceptor and the parts stay alive even when the UnixListener is destroyed first.
net::awaitable<void> unix_accept_loop(std::shared_ptr<BoundUnixListener> bound,
                                      std::shared_ptr<const ListenerParts> parts) {
  const ListenerContext& listener = *parts->listener;
  const core::async::CancellationToken token = listener.token;
  const auto span = OXBROW_SPAN(core::log::Level::info, kTarget, "unix_accept_loop", {"listener", listener.name},
                                {"socket_path", bound->path});
  const auto& slots = listener.connection_slots;
  while (!token.is_cancelled()) {
    // The two waits race, and the one that finishes first cancels the other. Index 0 means the
    // acceptor is readable or failed, index 1 means that a stop was requested.
    auto ready_or_stop = bound->acceptor.async_wait(net::socket_base::wait_read, net::as_tuple(net::use_awaitable)) ||
                         token.wait();
    auto ready = co_await std::move(ready_or_stop);
    if (ready.index() == 1) break;
    if (const auto [wait_error] = std::get<0>(ready); wait_error) {
      co_await handle_accept_error("unix", wait_error, *parts->state->clock);
      continue;
    }
    // One wake-up may stand for several queued connections, so this loop accepts until the queue
    // is empty. It tests the token again each time, so a steady stream of clients cannot hold up a
    // stop.
    while (!token.is_cancelled()) {
      // The worker has to be picked before the accept, because the new socket is bound to its
      // executor on construction.
      auto accepted = accept_unix(bound->acceptor, parts->workers->next());
      if (!accepted) {
        co_await handle_accept_error("unix", accepted.error(), *parts->state->clock);
        break;
      }
      if (!*accepted) break;
      // The limit is applied after the accept. A refused connection is closed when `accepted` goes
      // out of scope at the `continue`, instead of waiting in the queue.
      auto permit = admit_connection(*slots, listener, "dropping Unix connection: connection limit reached");
      if (!permit) continue;
      parts->state->runtime_metrics().record_unix_connection_accepted();
      spawn_connection(*parts, core::BoxedStream::box(std::move(**accepted)), std::nullopt, std::nullopt,
                       std::move(permit));
    }
  }
  // Both ways out of the loop lead here. A failed removal is only logged, since the listener is
  // ending anyway.
  if (auto removed = remove_unix_socket_file(*bound); !removed) {
    OXBROW_WARN(kTarget, "failed to cleanup unix socket: " + removed.error().to_string());
  }
}

class UnixListener final : public Listener {
 public:
  explicit UnixListener(ListenerParts parts) : parts_(std::make_shared<const ListenerParts>(std::move(parts))) {}
  // A start that failed after the bind leaves no socket file behind.
  ~UnixListener() override {
    if (bound_) (void)remove_unix_socket_file(*bound_);
  }

  // A socket that cannot be bound leaves the service without this listener, not without a start.
  bool required() const override { return false; }

  core::Result<std::optional<Endpoint>, SupervisorError> bind() override {
    const ListenerContext& listener = *parts_->listener;
    // The spec must have its `unix` part set, because it is dereferenced without a test.
    const config::UnixSocketSpec& spec = *listener.spec.unix;
    // The acceptor gets the same executor that start() later spawns the accept loop on.
    auto bound = bind_unix_listener({spec.path, spec.unlink_existing, spec.mode}, parts_->owner);
    if (!bound) {
      parts_->state->runtime_metrics().record_unix_bind_failure();
      OXBROW_ERROR(kTarget, fmt::format("failed to bind unix socket at {} for listener '{}': {}", spec.path, listener.name,
                                        bound.error().to_string()));
      return core::unexpected(
          SupervisorError::listener_bind(spec.path, core::IoError::custom(bound.error().to_string())));
    }
    OXBROW_INFO(kTarget, fmt::format("unix socket listener created at {} ({})", spec.path, listener.name));
    bound_ = std::make_shared<BoundUnixListener>(std::move(*bound));
    // Success with no endpoint: a Unix socket has a path and no IP address to report.
    return std::optional<Endpoint>();
  }

  // Needs a successful bind() first, because the loop dereferences `bound` at once. The move
  // leaves `bound_` null, so from here on the loop removes the socket file and the destructor does
  // nothing.
  void start() override { parts_->service_tasks.spawn(parts_->owner, unix_accept_loop(std::move(bound_), parts_)); }

 private:
  std::shared_ptr<const ListenerParts> parts_;
  std::shared_ptr<BoundUnixListener> bound_;
};

}  // namespace

std::unique_ptr<Listener> make_unix_listener(ListenerParts parts) { return std::make_unique<UnixListener>(std::move(parts)); }

}  // namespace oxbrow::runtime
