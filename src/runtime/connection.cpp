#include "runtime/connection.hpp"
#include "runtime/udp_runtime.hpp"

#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/forwarding_stream.hpp"
#include "core/limited_stream.hpp"
#include "core/log.hpp"
#include "core/log/span_executor.hpp"
#include "runtime/socket_address.hpp"
#include "tls/config.hpp"
#include "tls/handshake.hpp"

namespace oxbrow::runtime {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "oxbrow_runtime::supervisor";
constexpr const char* kConnectionTarget = "oxbrow_runtime::supervisor::connection";

class ActiveConnection {
 public:
  explicit ActiveConnection(std::atomic<uint64_t>& counter) : counter_(counter) { counter_.fetch_add(1); }
  ~ActiveConnection() { counter_.fetch_sub(1); }
  ActiveConnection(const ActiveConnection&) = delete;
  ActiveConnection& operator=(const ActiveConnection&) = delete;

 private:
  std::atomic<uint64_t>& counter_;
};

// A handler that throws is treated as a failed connection, never as a stuck one.
net::awaitable<server::ExecutionReport> guarded(const ConnectionHandler& handler, core::BoxedStream stream,
                                                server::ConnectionContext context) {
  try {
    co_return co_await handler(std::move(stream), std::move(context));
  } catch (const std::exception& e) {
    OXBROW_DEBUG(kTarget, "connection handler failed", {"error", std::string_view(e.what())});
  }
  co_return server::handshake_failure_report(server::ConnectionOutcome::RelayFailed, server::FailureClass::Internal);
}

// A peer without a socket address shows as the loopback address, as routing sees it.
Endpoint peer_or_loopback(const ConnectionInfo& info) {
  return info.peer.value_or(Endpoint(boost::asio::ip::address_v4::loopback(), 0));
}

std::string peer_text(const ConnectionInfo& info) { return format_socket_address(peer_or_loopback(info)); }

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

const std::string* socket_path(const ConnectionInfo& info) {
  return info.listener->spec.unix ? &info.listener->spec.unix->path : nullptr;
}

// The span's fields name the kind of listener the connection came through.
core::log::Span open_connection_span(const ConnectionInfo& info) {
  if (const std::string* path = socket_path(info)) {
    return OXBROW_SPAN(core::log::Level::info, kTarget, "conn", {"id", info.id}, {"peer", peer_text(info)},
                       {"listener_type", "unix"}, {"listener", info.listener->name}, {"socket_path", *path});
  }
  if (info.original_dst) {
    return OXBROW_SPAN(core::log::Level::info, kTarget, "conn", {"id", info.id}, {"peer", peer_text(info)},
                       {"original_dst", format_socket_address(*info.original_dst)}, {"listener_type", "transparent"},
                       {"listener", info.listener->name});
  }
  return OXBROW_SPAN(core::log::Level::info, kTarget, "conn", {"id", info.id}, {"peer", peer_text(info)});
}

// The protocol and target are formatted in the macros' fields, so only where "info" is enabled.
void log_completion(const ConnectionInfo& info, const server::ExecutionReport& summary, uint64_t duration_ms) {
  const auto outcome = server::debug_name(summary.outcome);
  if (socket_path(info) != nullptr) {
    OXBROW_INFO(kTarget, "unix connection completed", {"protocol", server::debug_text(summary.protocol)},
                {"target", server::debug_text(summary.target)}, {"route", summary.route}, {"outcome", outcome},
                {"bytes_upstream", summary.bytes_upstream},
                {"bytes_downstream", summary.bytes_downstream}, {"duration_ms", duration_ms});
  } else if (info.original_dst) {
    OXBROW_INFO(kTarget, "transparent connection completed", {"protocol", server::debug_text(summary.protocol)},
                {"target", server::debug_text(summary.target)},
                {"original_dst", format_socket_address(*info.original_dst)}, {"route", summary.route},
                {"outcome", outcome}, {"bytes_upstream", summary.bytes_upstream},
                {"bytes_downstream", summary.bytes_downstream}, {"duration_ms", duration_ms});
  } else {
    OXBROW_INFO(kTarget, "connection completed", {"protocol", server::debug_text(summary.protocol)},
                {"target", server::debug_text(summary.target)}, {"route", summary.route},
                {"outcome", outcome}, {"bytes_upstream", summary.bytes_upstream},
                {"bytes_downstream", summary.bytes_downstream}, {"duration_ms", duration_ms});
  }
}

}  // namespace

class KillableStream final : public core::ForwardingStream {
 public:
  KillableStream(core::BoxedStream inner, std::shared_ptr<StreamKill> kill)
      : ForwardingStream(std::move(inner)), kill_(std::move(kill)) {
    kill_->stream_ = &this->inner();
  }
  ~KillableStream() override { kill_->stream_ = nullptr; }

 private:
  std::shared_ptr<StreamKill> kill_;
};

core::BoxedStream make_killable(core::BoxedStream stream, const std::shared_ptr<StreamKill>& kill) {
  return core::BoxedStream(std::make_unique<KillableStream>(std::move(stream), kill));
}

net::awaitable<void> stop_on(core::async::CancellationToken token, std::optional<std::chrono::nanoseconds> limit,
                             std::shared_ptr<StreamKill> kill, const core::Clock& clock) {
  // Both waits are quiet: the work this races against ends first on the normal path and
  // cancels them, which must not throw.
  if (limit) {
    auto race = token.wait_quietly() || clock.sleep_until_quietly(core::deadline_after(clock, *limit));
    const auto fired = co_await std::move(race);
    if (std::visit([](bool met) { return met; }, fired)) kill->close();
  } else if (co_await token.wait_quietly()) {
    kill->close();
  }
}

server::ExecutionReport cancelled_connection() {
  server::ExecutionReport report;
  report.outcome = server::ConnectionOutcome::Cancelled;
  report.failure = server::FailureClass::Cancelled;
  return report;
}

server::ConnectionContext make_connection_context(const ConnectionInfo& info) {
  server::ConnectionContext context;
  context.listener_name = info.listener->name;
  context.peer_addr = peer_or_loopback(info);
  context.generation = info.generation;
  context.local_bind = info.listener->spec.local_bind;
  context.handshake_timeout = info.handshake_timeout;
  context.connect_timeout = info.connect_timeout;
  context.accept = info.listener->accept;
  context.router = info.state->router;
  context.metrics = info.state->metrics;
  context.udp_runtime = make_listener_udp_runtime(info.state, *info.listener);
  context.connector = info.state->connector;
  context.clock = info.state->clock.get();
  context.cancel = info.cancel;
  context.connection_slots = info.listener->connection_slots;
  return context;
}

net::awaitable<std::optional<core::BoxedStream>> wrap_listener_tls(const ConnectionInfo& info, core::BoxedStream stream,
                                                                   std::shared_ptr<StreamKill> kill) {
  if (!info.tls) co_return std::optional<core::BoxedStream>(std::move(stream));
  const ListenerTlsConfig& config = *info.tls;
  if (!config) {
    OXBROW_ERROR(kConnectionTarget, "TLS config error: " + config.error().to_string(), {"peer", peer_text(info)});
    co_return std::nullopt;
  }
  auto race = tls::accept_tls(*config, std::move(stream)) || stop_on(info.cancel, info.handshake_timeout, kill, *info.state->clock);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) {
    const char* why = info.cancel.is_cancelled() ? "TLS accept failed: cancelled" : "TLS accept failed: handshake timed out";
    OXBROW_DEBUG(kConnectionTarget, why, {"peer", peer_text(info)});
    co_return std::nullopt;
  }
  auto& accepted = std::get<0>(outcome);
  if (!accepted) {
    OXBROW_DEBUG(kConnectionTarget, "TLS accept failed: " + accepted.error().to_string(), {"peer", peer_text(info)});
    co_return std::nullopt;
  }
  co_return std::optional<core::BoxedStream>(std::move(*accepted));
}

namespace {

// Ends a connection when its token is cancelled: a callback on the token cuts the client stream
// (a reset: the stop cut whatever it carried) and cancels the connection task, so no task races
// the handler on the normal path. It
// lives on the connection's worker and is shared with the token's wait, which may complete after
// the task has ended.
struct ConnectionStop {
  explicit ConnectionStop(std::shared_ptr<StreamKill> k) : kill(std::move(k)) {}
  std::shared_ptr<StreamKill> kill;
  net::cancellation_signal stop_task;     // bound to the connection task
  net::cancellation_signal stop_waiting;  // bound to the token's wait
  bool task_ended = false;

  void watch(const core::async::CancellationToken& token, const net::any_io_executor& worker,
             const std::shared_ptr<ConnectionStop>& self) {
    token.async_wait(net::bind_cancellation_slot(
        stop_waiting.slot(), net::bind_executor(worker, [self](boost::system::error_code ec, std::monostate) {
          if (ec || self->task_ended) return;
          self->kill->abort();
          self->stop_task.emit(net::cancellation_type::terminal);
        })));
  }
  void task_ending() {
    task_ended = true;
    stop_waiting.emit(net::cancellation_type::terminal);
  }
};

net::awaitable<void> connection_task(core::BoxedStream stream, std::shared_ptr<StreamKill> kill, ConnectionInfo info,
                                     core::async::TaskTracker::Token tracked, ConnectionHandler handler,
                                     std::shared_ptr<ConnectionStop> stop, WorkerPool::Occupant occupant) {
  ActiveConnection active(info.state->active_connections);
  const auto started = std::chrono::steady_clock::now();
  auto served = co_await wrap_listener_tls(info, std::move(stream), kill);
  if (!served) {
    stop->task_ending();
    co_return;
  }

  // The macros evaluate a field only when its level is enabled: no address is formatted for a
  // span or event nobody prints.
  auto span = open_connection_span(info);
  stop->watch(info.cancel, co_await net::this_coro::executor, stop);
  server::ExecutionReport report =
      co_await core::log::in_span(span, guarded(handler, std::move(*served), make_connection_context(info)));
  stop->task_ending();
  const server::ExecutionReport summary = kill->closed() ? cancelled_connection() : std::move(report);
  span = core::log::Span();

  log_completion(info, summary, elapsed_ms(started));
  // The tracker token is released only here, so the stop's wait covers the whole task.
  (void)tracked;
  (void)occupant;
}

}  // namespace

void spawn_connection(const ListenerParts& parts, core::BoxedStream stream, std::optional<Endpoint> peer,
                      std::optional<Endpoint> original_dst, std::optional<core::async::Permit> permit) {
  const auto snapshot = parts.state->current_snapshot();
  ConnectionInfo info;
  info.id = parts.state->next_connection_id.fetch_add(1);
  info.peer = peer;
  info.original_dst = original_dst;
  info.generation = snapshot->generation;
  info.listener = parts.listener;
  if (parts.listener->index < snapshot->listener_tls.size()) info.tls = snapshot->listener_tls[parts.listener->index];
  info.state = parts.state;
  info.handshake_timeout = snapshot->handshake_timeout.to_chrono();
  info.connect_timeout = snapshot->connect_timeout.to_chrono();
  info.cancel = parts.connection_token.child_token();

  auto kill = std::make_shared<StreamKill>();
  const auto executor = stream.get_executor();
  stream = make_killable(std::move(stream), kill);
  if (permit) stream = core::limit_stream(std::move(stream), std::move(*permit));
  auto stop = std::make_shared<ConnectionStop>(kill);
  // The completion handler keeps the stop, and with it the signal the task's slot is bound to,
  // until the task has ended.
  auto keep_stop = [stop](std::exception_ptr) {};
  // Counted on its worker from the accept, so that the listeners see the load at once.
  auto occupant = parts.workers != nullptr ? parts.workers->occupy(executor) : WorkerPool::Occupant();
  net::co_spawn(executor,
                connection_task(std::move(stream), std::move(kill), std::move(info), parts.connection_tasks.token(),
                                parts.handler, stop, std::move(occupant)),
                net::bind_cancellation_slot(stop->stop_task.slot(), std::move(keep_stop)));
}

}  // namespace oxbrow::runtime
