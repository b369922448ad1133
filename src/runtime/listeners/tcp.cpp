// The TCP listener: a socket per worker, each worker waiting on its own. With reuse_port each is
// a SO_REUSEPORT socket of its own (the kernel spreads the connections); without, each worker
// holds a duplicate of the one listening socket and takes from its queue, so that a connection
// is accepted on the worker that serves it and never handed across threads. On the shared socket
// a connection wakes one idle worker where the kernel allows (core::wake_one_waiter), the first
// idle one in the kernel's order, which stays fixed: connections made one at a time go to the
// same worker, awake and with warm caches, and busy workers are passed over. Waking every idle
// worker for each connection cost about a quarter of the CPU per connection with 16 clients;
// waking the one idle longest cost a single client about 50 microseconds per connection.

#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/semaphore.hpp"
#include "core/log.hpp"
#include "core/tcp_listener.hpp"
#include "runtime/connection.hpp"
#include "runtime/listener.hpp"
#include "runtime/listeners/listener.hpp"
#include "runtime/socket_address.hpp"

namespace oxbrow::runtime {
namespace {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kTarget = "oxbrow_runtime::supervisor";

// Accepts per wake-up before the loop waits again. A worker that emptied a shared queue in one
// go would take a whole burst while the other workers, woken for the same clients, find
// nothing: a small batch spreads a burst and keeps the tail latency down (measured with 64 and
// 256 clients).
constexpr int kAcceptBatch = 4;

// Worker i's socket is registered with worker i. With reuse_port the first socket fixes the
// port for the others when the bind asks for any port.
core::Result<std::vector<net::ip::tcp::acceptor>, core::IoError> bind_sockets(const Endpoint& address, bool reuse_port,
                                                                            const WorkerPool& workers) {
  std::vector<net::ip::tcp::acceptor> acceptors;
  Endpoint next = address;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    auto acceptor = reuse_port || i == 0 ? bind_tcp_listener(workers.executor(i), next, reuse_port)
                                         : core::share_tcp_listener(acceptors.front(), workers.executor(i));
    if (!acceptor) return core::unexpected(acceptor.error());
    if (i == 0) {
      boost::system::error_code ec;
      next = acceptor->local_endpoint(ec);
      if (ec) return core::unexpected(core::IoError::from_error_code(ec));
    }
    acceptors.push_back(std::move(*acceptor));
  }
  return acceptors;
}

// Cancels the socket's wait once the listener token is cancelled: a callback on the worker
// instead of a race per wake-up.
void stop_waiting_on_cancel(const core::async::CancellationToken& token,
                            const std::shared_ptr<net::ip::tcp::acceptor>& acceptor) {
  token.async_wait(net::bind_executor(acceptor->get_executor(), [acceptor](boost::system::error_code ec, std::monostate) {
    if (!ec) acceptor->cancel(ec);
  }));
}

// Accepts while the listener token is not cancelled, never holding more connections than the
// listener's limit: at the limit it stops accepting and clients wait in the listen queue. A
// permit is taken only once a client is queued, so that the sockets of one listener never hold
// permits that another socket's clients wait for. The connections stay on the socket's worker.
net::awaitable<void> accept_loop(std::shared_ptr<net::ip::tcp::acceptor> acceptor,
                                 std::shared_ptr<core::async::Semaphore> limit, bool shared_socket,
                                 std::shared_ptr<const ListenerParts> parts) {
  const core::async::CancellationToken token = parts->listener->token;
  const net::any_io_executor home = acceptor->get_executor();
  stop_waiting_on_cancel(token, acceptor);
  if (shared_socket) core::wake_one_waiter(*acceptor);
  // The socket is waited on only once an accept has found its queue empty: a socket that wakes
  // one waiter per connection (core::wake_one_waiter) is not woken again for clients already queued.
  bool drained = true;
  while (!token.is_cancelled()) {
    if (drained) {
      const auto [wait_error] =
          co_await acceptor->async_wait(net::socket_base::wait_read, net::as_tuple(net::use_awaitable));
      if (token.is_cancelled()) break;
      if (wait_error) {
        co_await handle_accept_error("tcp", wait_error, *parts->state->clock);
        continue;
      }
    } else {
      // The connections just accepted run first.
      co_await net::post(home, net::use_awaitable);
      if (token.is_cancelled()) break;
    }
    std::optional<core::async::Permit> held = limit->try_acquire();
    if (!held) {
      // The permit wait races the token too, so a stop never waits on a listener at its limit.
      auto permit_or_stop = limit->acquire() || token.wait_quietly();
      auto granted = co_await std::move(permit_or_stop);
      if (granted.index() == 1) break;
      held.emplace(std::move(std::get<0>(granted)));
    }
    // Up to a batch per wake-up: each accept spends the permit in hand, and the next one is
    // taken only if free at once; otherwise the loop goes back to waiting its turn. A queue
    // left non-empty is taken from again once this worker's other work has run.
    std::optional<boost::system::error_code> failure;
    drained = false;
    for (int batch = 0; batch < kAcceptBatch && held && !token.is_cancelled(); ++batch) {
      auto accepted = accept_ready(*acceptor, home);
      if (!accepted) {
        failure = accepted.error();
        break;
      }
      drained = !*accepted;
      if (drained) break;
      auto& [socket, peer] = **accepted;
      spawn_connection(*parts, core::BoxedStream::box(std::move(socket)), peer, std::nullopt, std::move(*held));
      held = limit->try_acquire();
    }
    if (failure) co_await handle_accept_error("tcp", *failure, *parts->state->clock);
  }
}

class TcpListener final : public Listener {
 public:
  explicit TcpListener(ListenerParts parts) : parts_(std::make_shared<const ListenerParts>(std::move(parts))) {}

  core::Result<std::optional<Endpoint>, SupervisorError> bind() override {
    const auto& spec = parts_->listener->spec;
    auto address = parse_socket_address(spec.bind);
    if (!address) return core::unexpected(SupervisorError::listener_bind(spec.bind, SupervisorError::invalid_socket_address()));
    auto acceptors = bind_sockets(*address, spec.reuse_port.value_or(false), *parts_->workers);
    if (!acceptors) return core::unexpected(SupervisorError::listener_bind(spec.bind, acceptors.error()));
    boost::system::error_code ec;
    const Endpoint local = acceptors->front().local_endpoint(ec);
    if (ec) return core::unexpected(SupervisorError::listener_bind(spec.bind, core::IoError::from_error_code(ec)));
    OXBROW_INFO(kTarget, fmt::format("listening on {} ({})", format_socket_address(local), spec.name));
    acceptors_ = std::move(*acceptors);
    return std::optional<Endpoint>(local);
  }

  void start() override {
    const auto& limit = parts_->listener->connection_slots;
    const bool shared_socket = !parts_->listener->spec.reuse_port.value_or(false) && acceptors_.size() > 1;
    for (auto& acceptor : acceptors_) {
      const auto executor = acceptor.get_executor();
      parts_->service_tasks.spawn(executor, accept_loop(std::make_shared<net::ip::tcp::acceptor>(std::move(acceptor)),
                                                        limit, shared_socket, parts_));
    }
    acceptors_.clear();
  }

 private:
  std::shared_ptr<const ListenerParts> parts_;
  std::vector<net::ip::tcp::acceptor> acceptors_;
};

}  // namespace

std::unique_ptr<Listener> make_tcp_listener(ListenerParts parts) { return std::make_unique<TcpListener>(std::move(parts)); }

}  // namespace oxbrow::runtime
