/*
 * Joins external clients to control connections that wait in a pool, then relays each pair. A
 * control connection goes from accept through TLS and credentials into the pool; an external
 * client is admitted under its limits, takes a pooled connection, and both move into a relay task.
 * The tasks share one `Shared` block, whose token stops them and whose tracker lets `serve` wait
 * for them. The counters act as reservations, so a path that drops a connection must give back
 * what was raised for it. `bind` must succeed before `serve`.
 */
#include "protocol/reverse/server.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/until_cancelled.hpp"
#include "core/gauge.hpp"
#include "core/log.hpp"
#include "protocol/reverse/accept.hpp"
#include "protocol/reverse/control_auth.hpp"
#include "protocol/reverse/liveness.hpp"
#include "protocol/reverse/pairing.hpp"
#include "protocol/reverse/relay.hpp"
#include "protocol/reverse/timed.hpp"
#include "tls/handshake.hpp"

namespace oxbrow::protocol::reverse {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The state that outlives single calls: tasks hold it through a shared pointer to const, while
// `stats` and `telemetry` point at counters they still change. `clock` is a plain pointer, so the
// clock must outlive the tasks. `telemetry` and `tls` may be null, which means no telemetry and
// plain TCP.
struct ReverseServer::Shared {
  ReverseServerSettings settings;
  const core::Clock* clock;
  core::async::CancellationToken shutdown;
  std::shared_ptr<ReverseServerStats> stats;
  std::shared_ptr<TunnelTelemetry> telemetry;
  tls::SharedTlsServerConfig tls;
  core::async::TaskTracker tasks;
};

namespace {

constexpr const char* kTarget = "oxbrow_protocol_reverse::server";

using Pool = WaitingPool<ControlConnection>;
using Shared = ReverseServer::Shared;
using SharedPtr = std::shared_ptr<const Shared>;

std::string state_name(TunnelState state) { return std::string(to_string(state)); }

// Raises `counter` by one unless it is already at `max`; gives the value that refused it.
std::optional<std::uint32_t> refused_at_limit(std::atomic<std::uint32_t>& counter, std::uint32_t max) {
  // A failed exchange reloads `current`, so the limit is tested again on the fresh value and two
  // callers cannot both take the last place. With `max` 2, a counter at 1 goes to 2 and none is
  // returned; at 2 it stays and 2 is returned. A `max` of 0 refuses everyone.
  std::uint32_t current = counter.load();
  do {
    if (current >= max) return current;
  } while (!counter.compare_exchange_weak(current, current + 1));
  return std::nullopt;
}

void lower_ready_gauge(const Shared& s) {
  if (s.telemetry) core::saturating_decrement(s.telemetry->ready_connections);
}

// TLS when configured, then the credential exchange or the plain acknowledgement.
net::awaitable<core::Result<ControlConnection, ReverseError>> authenticate_control(core::BoxedStream stream,
                                                                                 Endpoint peer, SharedPtr s) {
  const ReverseServerSettings& settings = s->settings;
  // TLS comes first so that the credentials below travel inside it. The raw stream is moved into
  // the handshake and replaced by the secured one, so the rest of the function is the same for
  // both kinds.
  if (s->tls) {
    auto secured = co_await tls::accept_tls(s->tls, std::move(stream));
    if (!secured) {
      const std::string text = "reverse control TLS handshake failed: " + secured.error().to_string();
      if (s->telemetry) record_error(*s->telemetry, text);
      co_return core::unexpected(ReverseError::tls(text));
    }
    stream = std::move(*secured);
  }
  ControlConnection connection{std::nullopt, peer, {}};
  // The dereferences of the user name and password below rest on this check.
  if (settings.has_credentials()) {
    // Timed from here, so the duration covers the credential exchange without the TLS handshake
    // before it.
    const auto started = s->clock->now();
    auto verified = co_await verify_control_auth(stream, *settings.auth_username, settings.auth_password->expose());
    const std::uint64_t duration_ms = elapsed_ms(*s->clock, started);
    if (!verified) {
      OXBROW_WARN(kTarget, "control connection auth failed", {"peer", endpoint_text(peer)},
                  {"error", verified.error().to_string()}, {"duration_ms", duration_ms},
                  {"state", state_name(TunnelState::Authenticating)});
      if (s->telemetry) {
        ++s->telemetry->rejected_total;
        ++s->telemetry->auth_failures_total;
        record_error(*s->telemetry, verified.error().to_string());
      }
      co_return core::unexpected(verified.error());
    }
    // Only the redacted form is kept and logged; the verified payload itself goes no further than
    // this function.
    connection.auth = redact_auth_payload(*verified);
    OXBROW_INFO(kTarget, "control connection authenticated", {"peer", endpoint_text(peer)}, {"auth", *connection.auth},
                {"duration_ms", duration_ms}, {"state", state_name(TunnelState::Authenticating)});
    // The ready gauge goes up only once the exchange has succeeded, so the failure paths above
    // have nothing to lower. It comes down in `forget_ready`, or at the end of the relay for a
    // connection that was paired.
    if (s->telemetry) {
      ++s->telemetry->ready_connections;
      ++s->telemetry->ready_total;
      record_state_time(*s->telemetry, TunnelState::Authenticating, duration_ms);
    }
  } else {
    auto acked = co_await write_auth_ack(stream);
    if (!acked) co_return core::unexpected(acked.error());
    OXBROW_INFO(kTarget, "control connection accepted (no auth)", {"peer", endpoint_text(peer)},
                {"state", state_name(TunnelState::Authenticating)});
    if (s->telemetry) {
      ++s->telemetry->ready_connections;
      ++s->telemetry->ready_total;
    }
  }
  // Moved in last because the exchange above still needs `stream`; until then the connection holds
  // an empty one.
  connection.stream = std::move(stream);
  co_return connection;
}

// One limit spans TLS and credentials together, so a slow TLS handshake leaves less time for the
// rest. The result has two layers: an empty outer value means the time ran out and becomes an I/O
// error, while the inner result passes through as it is.
net::awaitable<core::Result<ControlConnection, ReverseError>> bounded_authentication(core::BoxedStream stream,
                                                                                   Endpoint peer, SharedPtr s) {
  auto bounded =
      co_await within_limit(s->settings.handshake_timeout, authenticate_control(std::move(stream), peer, s), *s->clock);
  if (!bounded) {
    co_return core::unexpected(
        ReverseError::io(core::IoError::custom("control connection handshake timed out")));
  }
  co_return std::move(*bounded);
}

// Lowers the counts a ready control connection raised when it goes without being paired.
void forget_ready(const Shared& s) {
  --s.stats->active_control;
  lower_ready_gauge(s);
}

// Owns a control connection's place in `active_control`, which the accept loop raised before
// spawning this task. Each way out either gives the place back or, when the connection was taken
// from the pool, leaves that to the taker.
net::awaitable<void> serve_control_connection(core::BoxedStream stream, Endpoint peer, SharedPtr s, Pool pool) {
  OXBROW_INFO(kTarget, "new control connection", {"peer", endpoint_text(peer)},
              {"state", state_name(TunnelState::Connecting)});
  auto outcome = co_await core::async::run_until_cancelled(s->shutdown, bounded_authentication(std::move(stream), peer, s));
  // A shutdown during the handshake leaves `outcome` empty; it is turned into a closed-connection
  // error so that it shares the failure path below.
  core::Result<ControlConnection, ReverseError> result =
      outcome ? std::move(*outcome) : core::Result<ControlConnection, ReverseError>(core::unexpected(ReverseError::connection_closed()));
  if (!result) {
    // Only this count is lowered, not the ready gauge, because the connection never became ready.
    --s->stats->active_control;
    OXBROW_DEBUG(kTarget, "control connection handler error", {"peer", endpoint_text(peer)},
                 {"error", result.error().to_string()});
    co_return;
  }
  // The room is reserved before the connection is handed over. Without it the connection is
  // dropped here, and since it already counts as ready, both counts must come down.
  auto room = pool.try_reserve();
  if (!room) {
    forget_ready(*s);
    OXBROW_WARN(kTarget, "control channel closed, cannot add to pool", {"peer", endpoint_text(peer)});
    co_return;
  }
  // The pairing counts a taken connection out; the others are counted out here.
  switch (co_await pool.hold(std::move(*result), std::move(*room), s->shutdown)) {
    case Held::Taken:
      break;
    case Held::Ended:
      OXBROW_DEBUG(kTarget, "dropping control connection: closed by its client", {"control_peer", endpoint_text(peer)});
      forget_ready(*s);
      break;
    case Held::Stopped:
      forget_ready(*s);
      break;
  }
}

// Handshakes run in tasks of their own, so a slow client does not hold up the next accept.
net::awaitable<void> accept_control_connections(net::ip::tcp::acceptor listener, Pool pool, SharedPtr s) {
  const auto executor = co_await net::this_coro::executor;
  const std::uint32_t max = s->settings.max_control_connections;
  const auto report = [](const core::IoError& error) {
    OXBROW_ERROR(kTarget, "failed to accept control connection", {"error", error.to_string()});
  };
  while (auto accepted = co_await accept_or_stop(listener, s->shutdown, *s->clock, report)) {
    // `fetch_add` gives the value before the increment: with `max` 2, the third connection sees 2,
    // is refused and gives its place back, so the counter may briefly read above the limit.
    // Connections still in their handshake count too; paired ones no longer do.
    if (s->stats->active_control.fetch_add(1) >= max) {
      --s->stats->active_control;
      OXBROW_WARN(kTarget, "rejecting control connection: max reached", {"peer", endpoint_text(accepted->peer)},
                  {"max", max});
      if (s->telemetry) {
        ++s->telemetry->rejected_total;
        record_error(*s->telemetry, "max_control_connections");
      }
      continue;
    }
    auto control = core::BoxedStream::box(std::move(accepted->socket));
    // Done on the plain socket, before the handshake task may wrap the stream in TLS.
    probe_waiting_end(control, s->settings.keepalive);
    s->tasks.spawn(executor, serve_control_connection(std::move(control), accepted->peer, s, pool));
  }
}

// Takes over the `active_streams` place reserved when the client was admitted, and holds it until
// the relay is over.
net::awaitable<void> relay_external_client(core::BoxedStream external, Endpoint peer, ControlConnection control,
                                           SharedPtr s) {
  OXBROW_INFO(kTarget, "relaying external client through control connection", {"peer", endpoint_text(peer)},
              {"control_peer", endpoint_text(control.peer)});
  if (s->telemetry) {
    ++s->telemetry->streams_started_total;
    record_state_time(*s->telemetry, TunnelState::Ready, 0);
  }
  // The heartbeat interval serves as the relay's idle limit for each read, in milliseconds; 0 sets
  // no limit. `relayed` is empty when the shutdown cut the relay. A reset or an idle end still
  // gives a value, since the relay reports those without failing.
  auto relayed = co_await core::async::run_until_cancelled(
      s->shutdown, relay_bidirectional(std::move(external), std::move(control.stream),
                                       idle_limit_from_ms(s->settings.heartbeat_interval), *s->clock));
  if (relayed) OXBROW_DEBUG(kTarget, "relay finished cleanly", {"peer", endpoint_text(peer)});
  if (s->telemetry) {
    ++s->telemetry->streams_finished_total;
    // Lowered here rather than at pairing, so the gauge also covers connections that are being
    // relayed, unlike `active_control`.
    core::saturating_decrement(s->telemetry->ready_connections);
  }
  --s->stats->active_streams;
  if (relayed) OXBROW_DEBUG(kTarget, "relay finished", {"peer", endpoint_text(peer)});
}

// Admits one external client under both limits and pairs it with the oldest ready control
// connection whose client is still there; false once the server is shutting down. An external
// client that leaves while it waits takes none.
net::awaitable<bool> pair_external_client(core::Accepted accepted, Pool& pool, const SharedPtr& s) {
  ReverseServerStats& stats = *s->stats;
  const ReverseServerSettings& settings = s->settings;
  const std::string peer = endpoint_text(accepted.peer);
  // The stream place is reserved first and kept through both the wait and the relay; the pending
  // place covers the wait alone. With a stream limit of 1, a second client is dropped while the
  // first is still relayed.
  if (auto active = refused_at_limit(stats.active_streams, settings.max_streams_per_listener)) {
    OXBROW_WARN(kTarget, "dropping external client: max_streams_per_listener reached", {"peer", peer},
                {"active", *active}, {"max", settings.max_streams_per_listener});
    ++stats.dropped_stream_limit;
    co_return true;
  }
  if (auto pending = refused_at_limit(stats.pending_external, settings.max_pending_external)) {
    // The stream place was already taken above, so a refusal at this second limit must return it.
    --stats.active_streams;
    OXBROW_WARN(kTarget, "dropping external client: max_pending_external reached", {"peer", peer},
                {"pending", *pending}, {"max", settings.max_pending_external});
    ++stats.dropped_pending_limit;
    co_return true;
  }
  auto external = core::BoxedStream::box(std::move(accepted.socket));
  for (;;) {
    // Checked on every round and before the pool is touched, so that a client which left during
    // the wait does not use up a ready connection.
    if (peer_progress(external) == PeerProgress::Gone) {
      --stats.pending_external;
      --stats.active_streams;
      OXBROW_DEBUG(kTarget, "external client left before it was paired", {"peer", peer});
      co_return true;
    }
    // Pairing ends the wait and takes the control connection out of `active_control`, which frees
    // its place for a new one. The task that held it in the pool sees `Held::Taken` and lowers
    // nothing, so it is counted out once. `active_streams` stays raised for the relay task.
    if (auto control = pool.try_take()) {
      --stats.pending_external;
      --stats.active_control;
      carry_stream(control->stream);
      s->tasks.spawn(co_await net::this_coro::executor,
                     relay_external_client(std::move(external), accepted.peer, std::move(*control), s));
      co_return true;
    }
    const Arrival arrival = co_await pool.arrival(s->shutdown);
    // An arrival is only a reason to look again: the new connection may be gone by then, so the
    // loop goes back to `try_take` instead of assuming one is there.
    if (arrival == Arrival::Arrived) continue;
    --stats.pending_external;
    --stats.active_streams;
    if (arrival == Arrival::Stopped) co_return false;
    OXBROW_WARN(kTarget, "no control connections available, rejecting external client", {"peer", peer});
    co_return true;
  }
}

// Clients are paired one at a time: the next is accepted only after the current one is paired or
// dropped, which keeps them in order of arrival. While one waits for a control connection, later
// ones wait in the listener's backlog.
net::awaitable<void> accept_external_clients(net::ip::tcp::acceptor listener, Pool pool, SharedPtr s) {
  const auto report = [](const core::IoError& error) {
    OXBROW_ERROR(kTarget, "failed to accept external client", {"error", error.to_string()});
  };
  while (auto accepted = co_await accept_or_stop(listener, s->shutdown, *s->clock, report)) {
    if (!co_await pair_external_client(std::move(*accepted), pool, s)) break;
  }
}

// Stands in for the external accept loop when no external address is set. Ready connections are
// taken and dropped so that they do not pile up in the pool, and being the taker, this task lowers
// their counts.
net::awaitable<void> drain_unpaired_control_connections(Pool pool, SharedPtr s) {
  for (;;) {
    while (auto control = pool.try_take()) {
      OXBROW_DEBUG(kTarget, "dropping control connection: no external listener",
                   {"control_peer", endpoint_text(control->peer)});
      forget_ready(*s);
    }
    const Arrival arrival = co_await pool.arrival(s->shutdown);
    if (arrival == Arrival::Stopped) co_return;
    if (arrival == Arrival::Closed) {
      // A closed pool brings no more arrivals, so the task waits for the shutdown instead of
      // looping.
      co_await s->shutdown.wait_quietly();
      co_return;
    }
  }
}

core::Result<net::ip::tcp::acceptor, ReverseError> bind_listener(const net::any_io_executor& executor,
                                                                 const Endpoint& address, std::string_view message) {
  auto listener = core::bind_tcp_listener(executor, address, false);
  if (!listener) return core::unexpected(ReverseError::io(listener.error()));
  boost::system::error_code ec;
  // The address is read back from the socket so that the log shows the real port when the
  // configured one is 0.
  const Endpoint local = listener->local_endpoint(ec);
  if (ec) return core::unexpected(ReverseError::io(core::IoError::from_error_code(ec)));
  OXBROW_INFO(kTarget, message, {"addr", endpoint_text(local)});
  return std::move(*listener);
}

}  // namespace

ReverseServer::ReverseServer(ReverseServerSettings settings, const core::Clock& clock)
    : settings_(std::move(settings)), clock_(&clock), stats_(std::make_shared<ReverseServerStats>()) {}

ReverseServer::~ReverseServer() = default;

// Builds everything in locals and stores it at the end, so a failure closes the listeners already
// opened and leaves no half-bound server; only the `denied_bind` count remains.
core::Result<Endpoint, ReverseError> ReverseServer::bind(const net::any_io_executor& executor) {
  if (auto valid = settings_.validate(); !valid) return core::unexpected(valid.error());
  if (!settings_.auth_username || !settings_.auth_password) {
    OXBROW_WARN(kTarget, "reverse server control channel has no authentication configured",
                {"control_bind", endpoint_text(settings_.control_bind)});
  } else if (!settings_.tls && !is_loopback(settings_.control_bind)) {
    OXBROW_WARN(kTarget, "reverse server credentials travel in clear text; configure TLS for control connections",
                {"control_bind", endpoint_text(settings_.control_bind)});
  }
  if (settings_.external_bind && settings_.allow_bind && !settings_.allow_bind->empty()) {
    const auto& allowed = *settings_.allow_bind;
    const bool listed = std::any_of(allowed.begin(), allowed.end(), [&](const Endpoint& entry) {
      return entry.address() == settings_.external_bind->address() && entry.port() == settings_.external_bind->port();
    });
    if (!listed) {
      ++stats_->denied_bind;
      return core::unexpected(ReverseError::bind_not_allowed(*settings_.external_bind));
    }
  }
  auto control = bind_listener(executor, settings_.control_bind, "reverse server listening for control connections");
  if (!control) return core::unexpected(control.error());
  std::optional<net::ip::tcp::acceptor> external;
  if (settings_.external_bind) {
    auto bound = bind_listener(executor, *settings_.external_bind, "reverse server listening for external clients");
    if (!bound) return core::unexpected(bound.error());
    external.emplace(std::move(*bound));
  }
  tls::SharedTlsServerConfig tls_config;
  if (settings_.tls) {
    auto built = build_server_tls_acceptor(*settings_.tls);
    if (!built) return core::unexpected(ReverseError::tls("reverse server TLS build failed: " + built.error().to_string()));
    tls_config = *built;
  }
  const Endpoint local = control->local_endpoint();
  // Takes a snapshot for the tasks: settings are copied and the telemetry pointer is fixed here,
  // so `set_telemetry` must be called before `bind` to have an effect on them.
  shared_ = std::make_shared<const Shared>(Shared{settings_, clock_, shutdown_, stats_, telemetry_, std::move(tls_config), {}});
  control_.emplace(std::move(*control));
  if (external) external_local_ = external->local_endpoint();
  external_ = std::move(external);
  return local;
}

// Needs a successful `bind` before each call, since it dereferences `control_` and `shared_`
// unchecked and uses the listeners up.
net::awaitable<void> ReverseServer::serve() {
  const auto executor = co_await net::this_coro::executor;
  SharedPtr s = shared_;
  Pool pool(executor, kReadyPoolCapacity);
  s->tasks.spawn(executor, pool.watch_ends(s->shutdown));
  s->tasks.spawn(executor, accept_control_connections(std::move(*control_), pool, s));
  // Moving out of an optional leaves it engaged with a moved-from acceptor, so it is emptied
  // explicitly.
  control_.reset();
  if (external_) {
    s->tasks.spawn(executor, accept_external_clients(std::move(*external_), pool, s));
    external_.reset();
  } else {
    s->tasks.spawn(executor, drain_unpaired_control_connections(pool, s));
  }
  // The token stops the tasks; the pool and the tracker are closed only afterwards, and the final
  // wait keeps this coroutine alive until the tasks are done.
  co_await s->shutdown.wait_quietly();
  pool.close();
  s->tasks.close();
  co_await s->tasks.wait();
}

// A failed `bind` returns before any task starts. A stop through the shutdown token counts as
// success.
net::awaitable<core::Result<void, ReverseError>> ReverseServer::run() {
  auto bound = bind(co_await net::this_coro::executor);
  if (!bound) co_return core::unexpected(bound.error());
  co_await serve();
  co_return core::Result<void, ReverseError>{};
}

}  // namespace oxbrow::protocol::reverse
