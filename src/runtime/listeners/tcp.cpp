// The TCP listener: one SO_REUSEPORT socket per worker when the listener shares its port (the
// kernel spreads the connections), else one socket whose accepted connections are handed to the
// workers in turn.

#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/semaphore.hpp"
#include "core/log.hpp"
#include "runtime/connection.hpp"
#include "runtime/listener.hpp"
#include "runtime/listeners/listener.hpp"
#include "runtime/socket_address.hpp"

namespace oxbrow::runtime {
namespace {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kTarget = "oxbrow_runtime::supervisor";

// With reuse_port, worker i's socket is registered with worker i; the first socket fixes the
// port for the others when the bind asks for any port.
core::Result<std::vector<net::ip::tcp::acceptor>, core::IoError> bind_sockets(const Endpoint& address, bool reuse_port,
                                                                            const ListenerParts& parts) {
  std::vector<net::ip::tcp::acceptor> acceptors;
  if (!reuse_port) {
    auto acceptor = bind_tcp_listener(parts.owner, address, false);
    if (!acceptor) return core::unexpected(acceptor.error());
    acceptors.push_back(std::move(*acceptor));
    return acceptors;
  }
  Endpoint next = address;
  for (std::size_t i = 0; i < parts.workers->size(); ++i) {
    auto acceptor = bind_tcp_listener(parts.workers->executor(i), next, true);
    if (!acceptor) return core::unexpected(acceptor.error());
    boost::system::error_code ec;
    next = acceptor->local_endpoint(ec);
    if (ec) return core::unexpected(core::IoError::from_error_code(ec));
    acceptors.push_back(std::move(*acceptor));
  }
  return acceptors;
}

// Accepts while the listener token is not cancelled, never holding more connections than the
// listener's limit: at the limit it stops accepting and clients wait in the listen queue. A
// permit is taken only once a client is queued, so that the sockets of one listener never hold
// permits that another socket's clients wait for. `hand_off`: the workers the connections go
// to in turn; none: they stay on the socket's worker.
net::awaitable<void> accept_loop(net::ip::tcp::acceptor acceptor, std::shared_ptr<core::async::Semaphore> limit,
                                 std::shared_ptr<const ListenerParts> parts, const WorkerPool* hand_off) {
  const core::async::CancellationToken token = parts->listener->token;
  const net::any_io_executor home = acceptor.get_executor();
  while (!token.is_cancelled()) {
    // The token's wait is quiet: a ready socket, the normal ending, cancels it without a throw.
    auto ready_or_stop = acceptor.async_wait(net::socket_base::wait_read, net::as_tuple(net::use_awaitable)) ||
                         token.wait_quietly();
    auto ready = co_await std::move(ready_or_stop);
    if (ready.index() == 1) break;
    const auto [wait_error] = std::get<0>(ready);
    if (wait_error) {
      co_await handle_accept_error("tcp", wait_error, *parts->state->clock);
      continue;
    }
    std::optional<core::async::Permit> held = limit->try_acquire();
    if (!held) {
      // The permit wait races the token too, so a stop never waits on a listener at its limit.
      auto permit_or_stop = limit->acquire() || token.wait_quietly();
      auto granted = co_await std::move(permit_or_stop);
      if (granted.index() == 1) break;
      held.emplace(std::move(std::get<0>(granted)));
    }
    // Drain the queue in one wake-up: each accept spends the permit in hand, and the next one
    // is taken only if free at once; otherwise the loop goes back to waiting its turn.
    std::optional<boost::system::error_code> failure;
    while (held && !token.is_cancelled()) {
      auto accepted = accept_ready(acceptor, hand_off != nullptr ? hand_off->next() : home);
      if (!accepted) {
        failure = accepted.error();
        break;
      }
      if (!*accepted) break;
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
    auto acceptors = bind_sockets(*address, spec.reuse_port.value_or(false), *parts_);
    if (!acceptors) return core::unexpected(SupervisorError::listener_bind(spec.bind, acceptors.error()));
    boost::system::error_code ec;
    const Endpoint local = acceptors->front().local_endpoint(ec);
    if (ec) return core::unexpected(SupervisorError::listener_bind(spec.bind, core::IoError::from_error_code(ec)));
    OXBROW_INFO(kTarget, fmt::format("listening on {} ({})", format_socket_address(local), spec.name));
    acceptors_ = std::move(*acceptors);
    return std::optional<Endpoint>(local);
  }

  void start() override {
    // A listener with one socket for every worker hands its connections out in turn.
    const WorkerPool* hand_off = acceptors_.size() == 1 ? parts_->workers : nullptr;
    auto limit = std::make_shared<core::async::Semaphore>(parts_->listener->connection_limit);
    for (auto& acceptor : acceptors_) {
      const auto executor = acceptor.get_executor();
      parts_->service_tasks.spawn(executor, accept_loop(std::move(acceptor), limit, parts_, hand_off));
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
