/*
 * Takes one service from bound sockets to a finished stop. run_supervisor_thread creates the owner
 * io_context and the worker pool, then blocks while Supervisor::run binds, starts, waits in
 * run_loop and finally calls stop. The steps share PreparedSupervisor: its cancellation tokens
 * tell groups of tasks to end, and its task trackers let stop wait until they have. The order
 * matters throughout, since listeners must end before connections are drained, and the worker
 * contexts may be destroyed only after their tasks are gone.
 */
#include "runtime/supervisor.hpp"

#include <algorithm>
#include <csignal>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/server.hpp"
#include "core/async/deadline.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "protocol/http/h2/pool.hpp"
#include "runtime/udp_runtime.hpp"
#include "runtime/listener.hpp"
#include "runtime/listeners/listener.hpp"
#include "runtime/service_view.hpp"
#include "runtime/signals.hpp"
#include "runtime/socket_address.hpp"
#include "runtime/workers.hpp"
#include "sysproxy/apply.hpp"

namespace oxbrow::runtime {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "oxbrow_runtime::supervisor";
constexpr const char* kShutdownTarget = "oxbrow_runtime::supervisor::shutdown";

// An awaitable that only cancellation ends, for branches the run loop has disabled.
net::awaitable<void> never() {
  // The token is local and nothing else holds it, so no one can cancel it; the wait ends only when
  // the coroutine itself is cancelled.
  core::async::CancellationToken token;
  co_await token.wait();
}

// A null stream means that the signal could not be registered. Its branch then sleeps forever, so
// run_loop can keep the same four branches in the same positions whichever handlers exist.
net::awaitable<void> next_signal(SignalStream* stream) {
  if (stream == nullptr) {
    co_await never();
  } else {
    co_await stream->next();
  }
}

// A failed registration costs only that signal: the service goes on, and the null result is the
// form next_signal expects.
std::unique_ptr<SignalStream> open_signal(int number, const char* name, const net::any_io_executor& executor) {
  auto stream = SignalStream::open(number, executor);
  if (stream) return std::move(*stream);
  OXBROW_WARN(kTarget, fmt::format("failed to register {} handler: {}", name, stream.error().to_string()));
  return nullptr;
}

// Waits for the closed `tracker` until `deadline`; true when it emptied in time.
net::awaitable<bool> emptied_by(const core::async::TaskTracker& tracker, core::Clock::time_point deadline,
                                const core::Clock& clock) {
  // Running out of time only gives up the wait. The tasks are not told to end here; the caller
  // decides whether to cancel them.
  auto waited = co_await core::async::with_deadline(deadline, tracker.wait(), clock);
  co_return waited.has_value();
}

// The vectors are indexed in two ways: `listeners` leaves out those that failed, while `addresses`
// and `bound` have an entry for each configured position. If the second of three optional
// listeners fails, `listeners` holds two entries, `bound` is {true, false, true}, and listeners[1]
// belongs to addresses[2].
struct BoundListeners {
  // The listeners that bound, in configuration order.
  std::vector<std::unique_ptr<Listener>> listeners;
  // By listener position.
  std::vector<std::optional<Endpoint>> addresses;
  std::vector<bool> bound;
  // Of the listeners the service goes on without, each already logged, in configuration order.
  std::vector<SupervisorError> failures;
};

// Binds without starting. The failure of a required listener ends the loop at once, and the
// listeners bound so far are destroyed with the local result; the failure of an optional one is
// kept and the loop goes on.
core::Result<BoundListeners, SupervisorError> bind_listeners(PreparedSupervisor& prepared, const SnapshotPtr& snapshot,
                                                            const net::any_io_executor& owner, const WorkerPool& workers) {
  BoundListeners bound;
  for (std::size_t index = 0; index < snapshot->listeners.size(); ++index) {
    // The context carries listener_token while connection_token is passed separately. This lets
    // stop end the accepting first and cut running connections only after their grace period.
    ListenerParts parts{make_listener_context(index, snapshot->listeners[index], prepared.options, prepared.listener_token,
                                              prepared.state->shadowsocks_stats),
                        owner,
                        &workers,
                        prepared.state,
                        prepared.service_tasks,
                        prepared.connection_tasks,
                        prepared.connection_token,
                        prepared.seams.handler};
    auto listener = make_listener(std::move(parts));
    auto local = listener->bind();
    // Recorded before the failure check, so that both outcomes fill this listener's position.
    bound.bound.push_back(local.has_value());
    if (!local) {
      if (listener->required()) return core::unexpected(std::move(local).error());
      bound.failures.push_back(std::move(local).error());
      // The empty slot keeps later addresses in place. Without it, apply_system_proxy would pair
      // the address of listener 2 with the specification of listener 1.
      bound.addresses.emplace_back();
      continue;
    }
    bound.addresses.push_back(*local);
    bound.listeners.push_back(std::move(listener));
  }
  return bound;
}

// A service that was given listeners or tunnel servers and could bind none of them serves
// nothing: its start fails with the first failure. Where some bound, the others are logged.
core::Result<void, SupervisorError> check_serving(const BoundListeners& listeners, const BoundTunnelServers& servers) {
  if (!listeners.listeners.empty() || !servers.servers.empty()) return {};
  if (!listeners.failures.empty()) return core::unexpected(listeners.failures.front());
  if (!servers.failures.empty()) return core::unexpected(servers.failures.front());
  // Nothing bound and nothing failed means that nothing was asked for. That counts as a good
  // start, and run only warns about an empty listener list.
  return {};
}

void record_addresses(SupervisorState& state, const SnapshotPtr& snapshot,
                      std::vector<std::optional<Endpoint>> addresses, std::vector<bool> bound) {
  {
    // The whole value is replaced below, so after a poisoned lock it is enough to clear the flag;
    // nothing of the old content is kept.
    auto guard = state.listener_addresses.lock();
    if (guard.poisoned()) {
      OXBROW_WARN(kTarget, std::string("listener address state was poisoned; resetting it: ") + kPoisonedLock);
      guard.clear_poison();
    }
    *guard = addresses;
  }
  // The vectors are moved here, so this must follow the copy made under the lock. The snapshot is
  // stored beside them so that a reader can match each position to the listener list it was bound
  // from.
  state.admin_view_state.store(
      std::make_shared<const AdminViewState>(AdminViewState{std::move(addresses), std::move(bound), snapshot}));
}

// The admin listener when the configuration has an enabled admin table.
core::Result<std::optional<net::ip::tcp::acceptor>, SupervisorError> bind_admin(const RuntimeSnapshot& snapshot,
                                                                               const net::any_io_executor& owner) {
  // No admin table is a success with an empty optional, which run tests before it calls
  // start_admin. Errors are kept for a table that is enabled but cannot be bound.
  if (!snapshot.admin || !snapshot.admin->enabled) return std::optional<net::ip::tcp::acceptor>();
  const std::string& bind = snapshot.admin->bind;
  const auto address = parse_socket_address(bind);
  // Text that is not a socket address is reported as a bind failure too, so either way the message
  // carries the configured text and the start fails.
  if (!address) return core::unexpected(SupervisorError::admin_bind(bind, SupervisorError::invalid_socket_address()));
  auto listener = admin::AdminServer::bind(owner, *address);
  if (!listener) {
    return core::unexpected(SupervisorError::admin_bind(bind, core::IoError::custom(listener.error().to_string())));
  }
  return std::optional<net::ip::tcp::acceptor>(std::move(*listener));
}

// The arguments are taken by value because the coroutine runs on after start_admin has returned.
// An error of the admin server is only logged; it does not stop the proxy.
net::awaitable<void> run_admin(net::ip::tcp::acceptor listener, admin::AdminState state,
                               core::async::CancellationToken shutdown, admin::AdminConnections connections) {
  auto result = co_await admin::AdminServer::run(std::move(listener), std::move(state), std::move(shutdown),
                                                 std::move(connections));
  if (!result) OXBROW_ERROR(kTarget, "admin server error: " + result.error().to_string());
}

// Records the admin address and runs the accept loop on the owner, apart from the workers that
// serve connections; the loop and its connections end with the admin token.
void start_admin(PreparedSupervisor& prepared, const RuntimeSnapshot& snapshot, net::ip::tcp::acceptor listener) {
  SupervisorState& state = *prepared.state;
  boost::system::error_code ec;
  // Read back from the socket, because a configured port of 0 is replaced by one the system picks.
  // If the read fails, the address stays unrecorded and the server still starts.
  const Endpoint local = listener.local_endpoint(ec);
  if (!ec) {
    auto address = state.admin_address.lock();
    if (address.poisoned()) {
      OXBROW_WARN(kTarget, std::string("admin listener address state was poisoned; resetting it: ") + kPoisonedLock);
      address.clear_poison();
    }
    *address = local;
  }
  admin::AdminState admin_state{state.started_at,     state.metrics,           make_service_view(prepared.state),
                                state.udp_registry,   state.reverse_registry,  snapshot.admin->metrics,
                                state.clock,          snapshot.handshake_timeout.to_chrono()};
  // Taken in a statement of its own: the next one moves the listener, and the order in which call
  // arguments are evaluated is not fixed.
  const auto executor = listener.get_executor();
  // The same tracker and token go to the accept loop and to AdminConnections, so one cancel and
  // one wait in stop cover both.
  prepared.admin_tasks.spawn(executor, run_admin(std::move(listener), std::move(admin_state), prepared.admin_token,
                                                 admin::AdminConnections{prepared.admin_tasks, prepared.admin_token}));
}

void start_health_probes(SupervisorState& state, const net::any_io_executor& executor) {
  {
    // Set before the probes are spawned, so that a reload from now on finds an executor for its
    // own probes.
    auto runtime = state.health_runtime.lock();
    if (runtime.poisoned()) {
      OXBROW_WARN(kTarget, std::string("health runtime state was poisoned; resetting it: ") + kPoisonedLock);
      runtime.clear_poison();
    }
    *runtime = executor;
  }
  // Resetting a poisoned slot drops the probe set. The check below then returns, and the service
  // runs without these probes.
  auto [probes, reset] = state.health_probes.lock_or_reset([](auto& slot) { slot.reset(); });
  if (reset) OXBROW_WARN(kTarget, std::string("health manager state was poisoned; resetting it: ") + kPoisonedLock);
  if (!*probes) return;
  auto upstreams = state.current_snapshot()->upstream_list();
  if (!upstreams.empty()) routing::spawn_probes_on(**probes, executor, upstreams);
}

// Ends every probe task and forgets the runtime, so that nothing bound to the runtime outlives
// the run: a reload after this point builds probe sets without spawning them.
net::awaitable<void> stop_health_probes(SupervisorState& state) {
  {
    // Cleared before the abort below. In the other order, a reload between the two steps could
    // still spawn probes that nobody aborts. Both guards are released before the co_await, since a
    // lock held across a suspension could block other code on this thread.
    auto runtime = state.health_runtime.lock();
    if (runtime.poisoned()) runtime.clear_poison();
    runtime->reset();
  }
  {
    auto [probes, reset] = state.health_probes.lock_or_reset([](auto& slot) { slot.reset(); });
    if (*probes) (*probes)->abort_all();
  }
  // The abort only asks the tasks to end; closing the tracker and waiting on it makes sure that
  // they have.
  state.health_tasks.close();
  co_await state.health_tasks.wait();
}

// Wrapped in an optional because a spawned task's value must be default-constructible.
using LoadOutcome = std::optional<core::Result<LoadedConfig, std::string>>;

// Reads and parses synchronously, so it is spawned on the blocking pool; on the owner it would
// hold up signals and probes. The path and the loader are copied into the coroutine so that they
// last as long as it does.
net::awaitable<LoadOutcome> load_file(std::string path, ConfigTextLoader loader) {
  auto text = config::read_limited_file(path, "config");
  if (!text) co_return LoadOutcome(core::unexpected(text.error().to_string()));
  co_return LoadOutcome(loader(*text));
}

// A failure at any stage is logged and ends only this reload. Failures before the call to reload
// are also counted here, as reload never gets to see them.
net::awaitable<void> reload_from_file(PreparedSupervisor& prepared, net::thread_pool& blocking) {
  const std::string& path = *prepared.config_path;
  SupervisorState& state = *prepared.state;
  OXBROW_INFO(kTarget, "reload signal received, reloading config from " + path);
  LoadOutcome outcome_of_load;
  try {
    // An exception thrown on the pool's thread is rethrown at this co_await. Without the catch it
    // would leave run_loop and end the service without its orderly stop.
    outcome_of_load = co_await net::co_spawn(blocking.get_executor(), load_file(path, prepared.seams.loader), net::use_awaitable);
  } catch (const std::exception& e) {
    state.runtime_metrics().record_reload(false);
    OXBROW_ERROR(kTarget, std::string("reload task panicked: ") + e.what());
    co_return;
  }
  // The optional holds a value here: both returns of load_file fill it, and the exception path has
  // already left.
  auto& loaded = *outcome_of_load;
  if (!loaded) {
    state.runtime_metrics().record_reload(false);
    OXBROW_ERROR(kTarget, "reload failed (config load): " + loaded.error());
    co_return;
  }
  log_config_warnings(loaded->warnings);
  // The three outcomes differ only in what is logged; after each of them run_loop goes back to
  // waiting.
  auto outcome = reload(state, loaded->config);
  if (auto* applied = std::get_if<ReloadOutcome::Applied>(&outcome.value)) {
    OXBROW_INFO(kTarget, "config reloaded successfully", {"generation", applied->generation},
                {"upstreams", applied->upstreams});
  } else if (auto* rejected = std::get_if<ReloadOutcome::Rejected>(&outcome.value)) {
    OXBROW_ERROR(kTarget, "reload rejected: " + rejected->reason);
  } else {
    OXBROW_ERROR(kTarget, "reload failed (snapshot build): " + std::get<ReloadOutcome::Failed>(outcome.value).message);
  }
}

struct SignalSet {
  std::unique_ptr<SignalStream> term;
  std::unique_ptr<SignalStream> hangup;
  std::unique_ptr<SignalStream> interrupt;
};

net::awaitable<void> run_loop(PreparedSupervisor& prepared, SignalSet& signals, net::thread_pool& blocking) {
  // Reloading needs both a path to read and a loader to parse it. This is decided once, as neither
  // changes during the run.
  const bool file_reloads = prepared.config_path && !prepared.config_path->empty() && prepared.seams.loader;
  for (;;) {
    // The first branch to finish cancels the others, and its position becomes the index: 0 for the
    // token, 1 for interrupt, 2 for term, 3 for hangup. Reordering the branches means changing the
    // switch as well. The wait is built anew on each round because an awaitable can be used only
    // once.
    auto wait = prepared.shutdown_request.wait() || next_signal(signals.interrupt.get()) ||
                next_signal(signals.term.get()) || next_signal(signals.hangup.get());
    auto event = co_await std::move(wait);
    switch (event.index()) {
      case 0:
        OXBROW_INFO(kTarget, "shutdown requested via cancel token");
        co_return;
      case 1:
      case 2:
        OXBROW_INFO(kTarget, "shutdown signal received");
        // Turns the signal into the same request as case 0, so that the UDP services and tunnels
        // holding this token begin to end too.
        prepared.shutdown_request.cancel();
        co_return;
      default:
        // The loop does not wait for events during a reload, so a stop requested meanwhile takes
        // effect after it. Without a file to reload, a hang-up is taken and ignored, whereas its
        // default action would end the process.
        if (file_reloads) co_await reload_from_file(prepared, blocking);
        break;
    }
  }
}

net::awaitable<void> stop(PreparedSupervisor& prepared) {
  SupervisorState& state = *prepared.state;
  // Readiness is withdrawn before anything closes, so a reader does not see a ready service that
  // has begun to refuse work.
  state.ready.store(false);
  prepared.shutdown_request.cancel();
  // Only listeners and services are told to end here. connection_token is left alone so that
  // running connections can finish by themselves.
  prepared.listener_token.cancel();
  prepared.service_token.cancel();

  const core::Clock& clock = *state.clock;
  const auto grace = prepared.shutdown_grace.to_chrono();
  state.udp_registry->close_all();
  state.udp_association_tracker.close();
  // This wait and the connection drain each get a full grace period of their own. With a grace of
  // 10 seconds, the two can take up to 20 seconds together.
  co_await emptied_by(state.udp_association_tracker, core::deadline_after(clock, grace), clock);

  prepared.service_tasks.close();
  // Has no deadline and relies on the tokens cancelled above. It comes before the connection drain
  // because listeners hold both trackers: once the service tasks are gone, none of them can add a
  // connection while the drain waits.
  co_await prepared.service_tasks.wait();

  OXBROW_INFO(kShutdownTarget, "draining active connections");
  prepared.connection_tasks.close();
  // The deadline is computed only now, so time spent waiting for the services does not shorten the
  // drain.
  if (co_await emptied_by(prepared.connection_tasks, core::deadline_after(clock, grace), clock)) {
    OXBROW_INFO(kShutdownTarget, "all connections drained");
  } else {
    OXBROW_WARN(kShutdownTarget, "drain timeout reached, forcing shutdown",
                {"active", state.active_connections.load()});
    prepared.connection_token.cancel();
    // Also without a deadline: each connection task must end once its token is cancelled, or the
    // stop waits here for good.
    co_await prepared.connection_tasks.wait();
  }
  // Health probes hold clones of the connection token; the stop ends them in every case.
  prepared.connection_token.cancel();

  // The admin server has its own token and is ended after the drain, so it can still be asked
  // about the service while connections finish.
  prepared.admin_token.cancel();
  prepared.admin_tasks.close();
  co_await prepared.admin_tasks.wait();
  co_await stop_health_probes(state);
}

// Points the system's proxy settings at the first TCP listener serving socks5 on a known port,
// else at the first serving http.
core::Result<sysproxy::AppliedSystemProxy, std::string> apply_system_proxy(
    const SnapshotPtr& snapshot, const std::vector<std::optional<Endpoint>>& addresses,
    const sysproxy::CommandRunner& commands) {
  // Returns the port of the first match in configuration order. Unix and transparent listeners are
  // passed over because a client cannot address them as an ordinary proxy, and listeners without
  // an address did not bind or have no port to offer.
  const auto first_serving = [&](core::InboundProtocol protocol) -> std::optional<uint16_t> {
    for (std::size_t i = 0; i < snapshot->listeners.size() && i < addresses.size(); ++i) {
      const auto& spec = snapshot->listeners[i];
      const bool tcp = !spec.unix && !(spec.transparent && spec.transparent->enabled);
      if (!tcp || !addresses[i] || addresses[i]->port() == 0) continue;
      if (std::find(spec.protocols.begin(), spec.protocols.end(), protocol) != spec.protocols.end()) {
        return addresses[i]->port();
      }
    }
    return std::nullopt;
  };
  auto kind = sysproxy::ProxyKind::Socks5;
  // The whole list is searched for socks5 before http is tried. With http on 8080 listed first and
  // socks5 on 1080 second, the result is socks5 on 1080.
  auto port = first_serving(core::InboundProtocol::Socks5);
  if (!port) {
    kind = sysproxy::ProxyKind::Http;
    port = first_serving(core::InboundProtocol::Http);
  }
  if (!port) return core::unexpected(std::string("--sys requires a usable local HTTP or SOCKS5 listener"));
  return sysproxy::apply_system_proxy_with_rollback(kind, Endpoint(net::ip::address_v4::loopback(), *port), commands);
}

const sysproxy::CommandRunner& system_commands(const Seams& seams) {
  // Static, because the function returns a reference that must stay valid after the call. Applying
  // and restoring both come through here and so use the same runner.
  static const sysproxy::SystemCommandRunner programs;
  return seams.system_commands ? *seams.system_commands : programs;
}

}  // namespace

net::awaitable<core::Result<void, SupervisorError>> Supervisor::run(PreparedSupervisor& prepared,
                                                                    const WorkerPool& workers) {
  const net::any_io_executor executor = co_await net::this_coro::executor;
  SupervisorState& state = *prepared.state;
  // The probes run from here on, before any socket is bound. For this reason each failing return
  // below first awaits stop_health_probes.
  start_health_probes(state, executor);

  // One snapshot serves the whole start, so listeners, admin, UDP services and recorded addresses
  // agree even if a reload replaces the current one meanwhile.
  const SnapshotPtr snapshot = state.current_snapshot();
  if (snapshot->listeners.empty()) OXBROW_WARN(kTarget, "no listeners configured; the proxy will not accept connections");
  // Every socket is bound before anything serves or the system proxy points anywhere; a failed
  // start closes them all again.
  auto bound = bind_listeners(prepared, snapshot, executor, workers);
  if (!bound) {
    co_await stop_health_probes(state);
    co_return core::unexpected(std::move(bound).error());
  }
  auto admin_listener = bind_admin(*snapshot, executor);
  if (!admin_listener) {
    co_await stop_health_probes(state);
    co_return core::unexpected(std::move(admin_listener).error());
  }
  // Returns coroutines that already own their sockets but have not begun to run. If a later step
  // fails, they are destroyed unstarted and the sockets close.
  auto udp_services = bind_udp_services(prepared.state, snapshot->listeners, prepared.shutdown_request, executor);
  if (!udp_services) {
    co_await stop_health_probes(state);
    co_return core::unexpected(std::move(udp_services).error());
  }
  auto tunnel_servers = bind_tunnel_servers(snapshot, prepared.state, workers, prepared.shutdown_request);
  if (auto serving = check_serving(*bound, tunnel_servers); !serving) {
    co_await stop_health_probes(state);
    co_return core::unexpected(std::move(serving).error());
  }
  // Applied last before any connection is accepted, restored once the last one has ended.
  std::optional<sysproxy::AppliedSystemProxy> applied_proxy;
  if (prepared.options && prepared.options->system_proxy) {
    // Needs bound->addresses, which record_addresses takes away below, so it cannot be moved after
    // that call.
    auto applied = apply_system_proxy(snapshot, bound->addresses, system_commands(prepared.seams));
    if (!applied) {
      co_await stop_health_probes(state);
      co_return core::unexpected(SupervisorError::runtime(std::move(applied).error()));
    }
    applied_proxy = std::move(*applied);
  }
  // Published before the listeners start, so the addresses are in place when the first connection
  // arrives.
  record_addresses(state, snapshot, std::move(bound->addresses), std::move(bound->bound));
  for (auto& service : *udp_services) prepared.service_tasks.spawn(executor, std::move(service));
  for (auto& listener : bound->listeners) listener->start();
  start_reverse_tunnels(std::move(tunnel_servers), snapshot, prepared.state, workers, prepared.service_tasks,
                        prepared.shutdown_request);
  if (*admin_listener) start_admin(prepared, *snapshot, std::move(**admin_listener));

  SignalSet signals;
  signals.term = open_signal(SIGTERM, "SIGTERM", executor);
  signals.hangup = open_signal(SIGHUP, "SIGHUP", executor);
  signals.interrupt = open_signal(SIGINT, "SIGINT", executor);
  // Set only once listeners, tunnels, the admin server and signal handling have been started.
  state.ready.store(true);

  // One thread is enough, as run_loop awaits each reload before it can begin another.
  net::thread_pool blocking(1);
  co_await run_loop(prepared, signals, blocking);
  co_await stop(prepared);
  blocking.join();
  if (applied_proxy) {
    auto restored = applied_proxy->restore(system_commands(prepared.seams));
    // A failed restore turns an otherwise successful run into an error, since the system would
    // still point at a proxy that is gone.
    if (!restored) co_return core::unexpected(SupervisorError::runtime(std::move(restored).error()));
  }
  co_return core::Result<void, SupervisorError>();
}

core::Result<void, SupervisorError> run_supervisor_thread(PreparedSupervisor& prepared, std::size_t workers) {
  if (workers == 0) workers = default_worker_count();
  // The owner runs the supervisor itself, the health probes and the signals; the workers run the
  // connections.
  std::optional<net::io_context> owner;
  try {
    // The hint of 1 fits because only the calling thread runs this context. The optional allows it
    // to be built inside the try and destroyed at a chosen point below.
    owner.emplace(1);
  } catch (const boost::system::system_error& e) {
    return core::unexpected(SupervisorError::runtime_init(core::IoError::from_error_code(e.code())));
  }
  auto pool = WorkerPool::start(workers, "oxbrow-supervisor");
  if (!pool) return core::unexpected(SupervisorError::runtime_init(pool.error()));
  // Stays empty until the completion handler runs, so an empty value after owner->run() shows that
  // the supervisor never finished.
  std::optional<core::Result<void, SupervisorError>> result;
  net::co_spawn(*owner, Supervisor::run(prepared, **pool),
                [&](std::exception_ptr error, core::Result<void, SupervisorError> outcome) {
                  result = error ? core::Result<void, SupervisorError>(core::unexpected(
                                       SupervisorError::runtime("supervisor task failed unexpectedly")))
                                 : std::move(outcome);
                });
  // Returns when the owner has no work left, which takes the end of Supervisor::run and of any
  // other task still pending on this context.
  owner->run();
  // Pooled HTTP/2 connections outlive services, but not the workers they run on.
  for (std::size_t i = 0; i < (*pool)->size(); ++i) {
    // Must come before the join: a connection waiting for data is outstanding work on its worker,
    // and the join would wait for it.
    protocol::http::h2_connection_pool().close_connections_on((*pool)->executor(i).context());
  }
  // The run has ended every task it started: the workers run out of work and return, and only
  // then are their io_contexts destroyed.
  (*pool)->join();
  pool->reset();
  owner.reset();
  if (!result) result = core::unexpected(SupervisorError::runtime("supervisor task ended without a result"));
  if (*result) {
    OXBROW_INFO(kTarget, "oxbrow stopped");
  } else {
    OXBROW_ERROR(kTarget, "oxbrow stopped with error", {"error", result->error().to_string()});
  }
  return std::move(*result);
}

}  // namespace oxbrow::runtime
