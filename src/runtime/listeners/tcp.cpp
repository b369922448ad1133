// The TCP listener: a socket per worker, each worker waiting on its own. With reuse_port each is
// a SO_REUSEPORT socket of its own (the kernel spreads the connections); without, each worker
// holds a duplicate of the one listening socket and takes from its queue, so that a connection
// is accepted on the worker that serves it and never handed across threads. On the shared socket
// a connection wakes one idle worker where the kernel allows (core::ExclusiveWakeup), the first
// idle one in the kernel's order: connections made one at a time go to the same worker, awake
// and with warm caches, and busy workers are passed over. But an idle worker is not an unloaded
// one: tunnels opened one at a time and then all used would share the first worker for their
// whole life. So a worker whose connections stay while another worker holds fewer moves to the
// back of the order (WakeOrder). Waking every idle worker for each connection cost about a
// quarter of the CPU per connection with 16 clients; waking the one idle longest cost a single
// client about 50 microseconds per connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/semaphore.hpp"
#include "core/clock.hpp"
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

// How long a worker's connections stay before it gives way: a connection closed by then moves
// nothing, so one client's connections made one at a time (a few hundred microseconds each) stay
// on one worker, while tunnels opened a few milliseconds apart are spread.
constexpr auto kStayingConnection = std::chrono::milliseconds(2);

// A worker's place in the wake order of a shared listening socket. After it accepts while
// another worker holds fewer connections, it looks again once kStayingConnection has passed: if
// a connection it held then is still open and another worker still holds fewer, it moves to the
// back of the order, so that the next connections wake the workers ahead of it. Everything runs
// on the worker; the other workers' loads are read without a lock.
class WakeOrder : public std::enable_shared_from_this<WakeOrder> {
 public:
  WakeOrder(core::ExclusiveWakeup wakeup, const WorkerPool& workers, std::size_t worker,
            std::shared_ptr<const core::Clock> clock, net::any_io_executor home)
      : wakeup_(wakeup), workers_(workers), worker_(worker), clock_(std::move(clock)), home_(std::move(home)) {}

  void accepted() {
    if (!looking_ && !stopped_ && workers_.another_holds_fewer(worker_)) look_later();
  }

  // Before the listening socket closes: the descriptor is not touched again.
  void stop() {
    stopped_ = true;
    cancel_.emit(net::cancellation_type::terminal);
  }

 private:
  void look_later() {
    looking_ = true;
    live_then_ = workers_.live(worker_);
    closed_then_ = workers_.closed(worker_);
    clock_->async_wait_until(home_, core::deadline_after(*clock_, kStayingConnection),
                            net::bind_cancellation_slot(cancel_.slot(), [self = shared_from_this()](
                                                                            boost::system::error_code ec) {
                              self->look(ec);
                            }));
  }

  void look(boost::system::error_code ec) {
    looking_ = false;
    if (ec || stopped_ || !workers_.another_holds_fewer(worker_)) return;
    const std::size_t live = workers_.live(worker_);
    const std::uint64_t closed = workers_.closed(worker_);
    // Fewer closes than connections held then: one of those is open still.
    if (closed - closed_then_ < live_then_) {
      wakeup_.to_back();
      return;
    }
    // Connections opened since have not been held long enough to tell.
    if (live + closed > live_then_ + closed_then_) look_later();
  }

  core::ExclusiveWakeup wakeup_;
  const WorkerPool& workers_;
  std::size_t worker_;
  std::shared_ptr<const core::Clock> clock_;
  net::any_io_executor home_;
  net::cancellation_signal cancel_;
  bool looking_ = false;
  bool stopped_ = false;
  std::size_t live_then_ = 0;
  std::uint64_t closed_then_ = 0;
};

// Cancels the socket's wait once the listener token is cancelled: a callback on the worker
// instead of a race per wake-up.
void stop_waiting_on_cancel(const core::async::CancellationToken& token,
                            const std::shared_ptr<net::ip::tcp::acceptor>& acceptor,
                            std::shared_ptr<WakeOrder> order) {
  token.async_wait(net::bind_executor(acceptor->get_executor(), [acceptor, order = std::move(order)](
                                                                    boost::system::error_code ec, std::monostate) {
    if (order) order->stop();
    if (!ec) acceptor->cancel(ec);
  }));
}

// The wake order of worker `worker`'s share of a listening socket, where several workers share
// it and the kernel can wake one of them per connection.
std::shared_ptr<WakeOrder> wake_order(net::ip::tcp::acceptor& acceptor, bool shared_socket, const ListenerParts& parts,
                                      std::size_t worker) {
  if (!shared_socket) return nullptr;
  auto wakeup = core::ExclusiveWakeup::make(acceptor);
  if (!wakeup) return nullptr;
  return std::make_shared<WakeOrder>(*wakeup, *parts.workers, worker, parts.state->wake_order_clock,
                                     acceptor.get_executor());
}

// Accepts while the listener token is not cancelled, never holding more connections than the
// listener's limit: at the limit it stops accepting and clients wait in the listen queue. A
// permit is taken only once a client is queued, so that the sockets of one listener never hold
// permits that another socket's clients wait for. The connections stay on the socket's worker.
net::awaitable<void> accept_loop(std::shared_ptr<net::ip::tcp::acceptor> acceptor,
                                 std::shared_ptr<core::async::Semaphore> limit, bool shared_socket, std::size_t worker,
                                 std::shared_ptr<const ListenerParts> parts) {
  const core::async::CancellationToken token = parts->listener->token;
  const net::any_io_executor home = acceptor->get_executor();
  const auto order = wake_order(*acceptor, shared_socket, *parts, worker);
  stop_waiting_on_cancel(token, acceptor, order);
  // The socket is waited on only once an accept has found its queue empty: a socket that wakes
  // one waiter per connection (core::ExclusiveWakeup) is not woken again for clients already queued.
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
    bool accepted_any = false;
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
      accepted_any = true;
      held = limit->try_acquire();
    }
    if (order && accepted_any) order->accepted();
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
    for (std::size_t worker = 0; worker < acceptors_.size(); ++worker) {
      const auto executor = acceptors_[worker].get_executor();
      parts_->service_tasks.spawn(
          executor, accept_loop(std::make_shared<net::ip::tcp::acceptor>(std::move(acceptors_[worker])), limit,
                                shared_socket, worker, parts_));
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
