// The transparent listener: a TCP socket that the packet filter redirects connections to; each
// connection is served with the destination it was headed for. Where the kernel cannot tell
// that destination, the listener serves as an ordinary TCP listener instead.

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/semaphore.hpp"
#include "core/log.hpp"
#include "runtime/connection.hpp"
#include "runtime/listener.hpp"
#include "runtime/listeners/listener.hpp"
#include "runtime/listeners/original_dst.hpp"
#include "runtime/socket_address.hpp"

namespace oxbrow::runtime {
namespace {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Whether connections can be served with their original destination is settled once, when the
// listener is made: a probe picks either the class here or the ordinary TCP listener. After bind()
// and then start(), a single loop on the owner executor waits on the one socket, empties its queue
// and gives each accepted socket to a worker from the pool. Each connection then passes through
// admission, counting and the destination lookup before it is spawned. A connection over the limit
// is dropped here, whereas the TCP listener leaves it waiting in the queue.
constexpr const char* kTarget = "oxbrow_runtime::supervisor";

void report_lookup_failure(const ListenerContext& listener, const TransparentProxyError& error) {
  const std::string text = error.to_string();
  const auto span = OXBROW_SPAN(core::log::Level::info, kTarget, "transparent_original_dst_failed",
                                {"listener", listener.name}, {"error", text});
  OXBROW_WARN(kTarget,
              fmt::format("failed to get original destination for transparent connection on '{}': {}", listener.name, text));
}

// Admits, counts and hands over one accepted connection with its original destination.
void serve_redirected(const ListenerParts& parts, core::async::Semaphore& slots, Accepted accepted) {
  const ListenerContext& listener = *parts.listener;
  auto permit = admit_connection(slots, listener, "dropping transparent connection: connection limit reached");
  // The accepted connection is held by value, so returning early destroys its socket and closes
  // it. The same holds for the failed lookup below.
  if (!permit) return;
  // Counts admitted connections before the lookup, so failed lookups are included: ten admitted
  // with three failures give 10 here and 3 in the failure count.
  parts.state->transparent_accepted_count->fetch_add(1);
  // Must run while the socket is still held here, since it asks the kernel through the native
  // handle and the socket is moved away below.
  auto original = get_original_dst(accepted.socket.native_handle());
  if (!original) {
    // Gives the slot back before the failure is logged, so that another connection can have it at
    // once.
    permit.reset();
    parts.state->transparent_original_dst_failures->fetch_add(1);
    report_lookup_failure(listener, original.error());
    return;
  }
  spawn_connection(parts, core::BoxedStream::box(std::move(accepted.socket)), accepted.peer, *original,
                   std::move(permit));
}

net::awaitable<void> transparent_accept_loop(net::ip::tcp::acceptor acceptor, std::shared_ptr<const ListenerParts> parts) {
  // This reference and the ones below stay valid because the coroutine's frame holds parts for as
  // long as the loop runs.
  const ListenerContext& listener = *parts->listener;
  const core::async::CancellationToken token = listener.token;
  const std::string label = fmt::format("transparent on '{}'", listener.name);
  const auto& slots = listener.connection_slots;
  while (!token.is_cancelled()) {
    // Whichever side finishes first cancels the other, so a stop also ends a wait on a quiet
    // socket. Index 1 below is the token's side. The tuple form delivers a wait error as a value
    // instead of an exception.
    auto ready_or_stop = acceptor.async_wait(net::socket_base::wait_read, net::as_tuple(net::use_awaitable)) ||
                         token.wait();
    auto ready = co_await std::move(ready_or_stop);
    if (ready.index() == 1) break;
    if (const auto [wait_error] = std::get<0>(ready); wait_error) {
      co_await handle_accept_error(label, wait_error, *parts->state->clock);
      continue;
    }
    // Takes connections until the queue is empty, looking at the token before each one so that a
    // long burst cannot delay a stop. An accept error is handled and then leads back to the outer
    // wait.
    while (!token.is_cancelled()) {
      // The socket is created on the executor of the worker that will serve it, while the accept
      // itself runs on the owner.
      auto accepted = accept_ready(acceptor, parts->workers->next());
      if (!accepted) {
        co_await handle_accept_error(label, accepted.error(), *parts->state->clock);
        break;
      }
      if (!*accepted) break;
      serve_redirected(*parts, *slots, std::move(**accepted));
    }
  }
}

class TransparentListener final : public Listener {
 public:
  explicit TransparentListener(ListenerParts parts) : parts_(std::make_shared<const ListenerParts>(std::move(parts))) {}

  // Never shares its port: the redirect rule names one socket.
  core::Result<std::optional<Endpoint>, SupervisorError> bind() override {
    const auto& spec = parts_->listener->spec;
    auto address = parse_socket_address(spec.bind);
    if (!address) return core::unexpected(SupervisorError::listener_bind(spec.bind, SupervisorError::invalid_socket_address()));
    auto acceptor = bind_tcp_listener(parts_->owner, *address, false);
    if (!acceptor) return core::unexpected(SupervisorError::listener_bind(spec.bind, acceptor.error()));
    boost::system::error_code ec;
    // Read back from the socket because a bind to port 0 learns its real port only from the
    // kernel.
    const Endpoint local = acceptor->local_endpoint(ec);
    if (ec) return core::unexpected(SupervisorError::listener_bind(spec.bind, core::IoError::from_error_code(ec)));
    OXBROW_INFO(kTarget, fmt::format("transparent TCP listener listening on {} ({})", format_socket_address(local), spec.name));
    // Stored only after every step has succeeded. On an earlier return the local acceptor closes
    // its socket and start() finds nothing to run.
    acceptor_.emplace(std::move(*acceptor));
    return std::optional<Endpoint>(local);
  }

  void start() override {
    if (!acceptor_) return;
    parts_->service_tasks.spawn(parts_->owner, transparent_accept_loop(std::move(*acceptor_), parts_));
    // A moved-from acceptor would still count as present in the optional; clearing it makes a
    // second start() do nothing.
    acceptor_.reset();
  }

 private:
  std::shared_ptr<const ListenerParts> parts_;
  std::optional<net::ip::tcp::acceptor> acceptor_;
};

void report_fallback(const ListenerParts& parts, CapabilityStatus status) {
  parts.state->runtime_metrics().record_capability_check_failure();
  const std::string& name = parts.listener->name;
  const auto span = OXBROW_SPAN(core::log::Level::info, kTarget, "capability_check_failed",
                                {"capability", debug_name(PlatformCapability::LinuxOriginalDstIpv4)},
                                {"status", to_string(status)}, {"listener", name});
  // The span stays entered until the function returns, so the warning below is logged inside it
  // and carries its fields.
  const auto entered = span.enter();
  OXBROW_WARN(kTarget, fmt::format("transparent proxy not available for listener '{}' ({}); falling back to normal TCP listener",
                                   name, to_string(status)));
}

}  // namespace

std::unique_ptr<Listener> make_transparent_listener(ListenerParts parts) {
  const CapabilityStatus status = parts.state->redirect_probe();
  if (status == CapabilityStatus::Available) return std::make_unique<TransparentListener>(std::move(parts));
  // Has to come before the move in the next line, as it reads the listener's name and the metrics
  // from parts. The TCP listener then serves the connections with no original destination and
  // follows its own rules for reuse_port and the connection limit.
  report_fallback(parts, status);
  return make_tcp_listener(std::move(parts));
}

}  // namespace oxbrow::runtime
