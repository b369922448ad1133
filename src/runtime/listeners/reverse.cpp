// Reverse-tunnel servers and clients: service tasks without a listener socket of the service's
// own, each on one worker from start to stop.

#include <algorithm>
#include <memory>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/async/until_cancelled.hpp"
#include "core/log.hpp"
#include "protocol/reverse/client.hpp"
#include "protocol/reverse/compat_vexo/backward_client.hpp"
#include "protocol/reverse/compat_vexo/backward_server.hpp"
#include "protocol/reverse/server.hpp"
#include "runtime/listeners/listener.hpp"
#include "runtime/socket_address.hpp"

namespace oxbrow::runtime {
namespace {

namespace net = boost::asio;
namespace reverse = protocol::reverse;
using namespace boost::asio::experimental::awaitable_operators;

// Tunnels come up in two steps around one hand-over value. bind_tunnel_servers opens the server
// sockets and wraps each server in a coroutine that has not begun to run, collecting failures
// beside them; start_reverse_tunnels later spawns those coroutines and builds the clients. A
// client may aim at one of the service's own listeners, so the second step reads the bound
// addresses from the admin view state and needs them published there first. The spec's vexo_compat
// flag picks between two parallel families of helpers, and every task gets the same shutdown
// request token.
constexpr const char* kTarget = "oxbrow_runtime::supervisor";
constexpr const char* kPolicyTarget = "oxbrow_runtime::reverse";
// Ten seconds, given to both kinds of client; it is fixed here and not read from the spec.
constexpr std::uint64_t kTargetConnectTimeoutMs = 10000;

// Routes the tunnel's fixed target through the service's current table on every call, so that
// a reload applies from the next stream on; a chosen upstream is not used.
class RouterTargetPolicy final : public reverse::ReverseRoutePolicy {
 public:
  // The target is moved into route_target_, so target_ is built from that member and not from the
  // emptied parameter. This relies on route_target_ being declared before target_, since members
  // are initialised in order of declaration.
  RouterTargetPolicy(Endpoint source, reverse::RouteTarget target, std::shared_ptr<routing::Router> router,
                     std::string listener)
      : source_(source),
        route_target_(std::move(target)),
        target_{core::TargetHost::domain(route_target_.host), route_target_.port},
        router_(std::move(router)),
        listener_(std::move(listener)) {}

  // The request is built from fixed members, so two calls can differ only through the table loaded
  // in between. A rejection becomes an error text that carries the reason; every other action lets
  // the stream through to the configured target.
  core::Result<reverse::RouteTarget, std::string> resolve() const override {
    const routing::RouteRequest request{source_, target_, listener_, std::nullopt, routing::RouteTransport::ReverseTcp,
                                        core::InboundProtocol::Reverse};
    const auto decision = router_->load()->decide(request);
    if (decision.action.kind() == routing::RouteAction::Kind::Reject) {
      const std::string reason(core::debug_name(decision.action.reason()));
      OXBROW_WARN(kPolicyTarget, "reverse route rejected by policy", {"listener", listener_},
                  {"target", target_.to_string()}, {"reason", reason});
      return core::unexpected("route rejected: " + reason);
    }
    // Returned in its original form because target_ was built from host and port alone and does
    // not carry the mark of a Unix socket path.
    return route_target_;
  }

 private:
  Endpoint source_;
  reverse::RouteTarget route_target_;
  core::TargetAddr target_;
  std::shared_ptr<routing::Router> router_;
  std::string listener_;
};

// No accepted peer stands behind these requests, so the server's address serves as the source and
// the client's id as the listener name. Routing rules that match on either see those values.
std::shared_ptr<RouterTargetPolicy> route_policy(const config::ReverseClientSpec& spec, reverse::RouteTarget target,
                                                 const StatePtr& state) {
  return std::make_shared<RouterTargetPolicy>(spec.server_addr, std::move(target), state->router, spec.id);
}

// The configured target, or where the listener the client names was bound: a wildcard address
// over the loopback address of its family, a Unix listener at its socket path.
core::Result<reverse::RouteTarget, std::string> default_target(const config::ReverseClientSpec& spec,
                                                               const AdminViewState& bound) {
  // Without a listener name the configured host and port are used as they are, and the bound
  // listeners are not looked at.
  if (!spec.default_target_listener) return reverse::RouteTarget{spec.default_target_host, spec.default_target_port};
  const std::string& name = *spec.default_target_listener;
  const auto& listeners = bound.snapshot->listeners;
  const auto it = std::ranges::find(listeners, name, &config::ListenerSpec::name);
  // The bound flags and addresses run parallel to the snapshot's listeners, so a position in one
  // is a position in the others. A name that is not found gives the list's size, for example 3 for
  // three listeners, and the end test below stops before that index is used.
  const auto index = static_cast<std::size_t>(it - listeners.begin());
  if (it == listeners.end() || index >= bound.bound.size() || !bound.bound[index]) {
    return core::unexpected(fmt::format("its target listener '{}' is not bound", name));
  }
  // This must come before the address is read, because value() needs an address to be present. The
  // port is 0 as a path has none, and the flag tells the tunnel to treat the host as a path.
  if (it->unix) return reverse::RouteTarget{it->unix->path, 0, true};
  const Endpoint address = bound.addresses[index].value();
  net::ip::address host = address.address();
  if (host.is_unspecified()) {
    host = host.is_v6() ? net::ip::address(net::ip::address_v6::loopback())
                        : net::ip::address(net::ip::address_v4::loopback());
  }
  return reverse::RouteTarget{host.to_string(), address.port()};
}

// The cast drops any part below a millisecond: 2.9 ms becomes 2 ms.
std::chrono::milliseconds whole_ms(const config::Duration& d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d.to_chrono());
}

// `timeouts.handshake` as the reverse tunnels take it: none when it is turned off.
std::optional<std::chrono::milliseconds> handshake_limit(const config::Duration& handshake_timeout) {
  if (handshake_timeout.is_zero()) return std::nullopt;
  return whole_ms(handshake_timeout);
}

// Only copies and converts; the checking is left to validate(), which bind_reverse_server calls on
// the result before it builds a server. Without a TLS section in the spec, settings.tls keeps its
// default.
reverse::ReverseServerSettings server_settings(const config::ReverseServerSpec& spec,
                                               const config::Duration& handshake_timeout) {
  reverse::ReverseServerSettings settings;
  settings.auth_username = spec.auth_username;
  settings.auth_password = spec.auth_password;
  settings.allow_bind = spec.allow_bind;
  if (spec.tls) {
    // The CA for client certificates is optional even when TLS is on. When present, its text is
    // copied out through expose(), so the settings hold a string of their own.
    settings.tls = reverse::ReverseServerTls{
        spec.tls->cert_pem, spec.tls->key_pem,
        spec.tls->client_ca_pem ? std::optional<std::string>(std::string(spec.tls->client_ca_pem->expose())) : std::nullopt,
        spec.tls->require_client_cert};
  }
  settings.control_bind = spec.control_bind;
  settings.external_bind = spec.external_bind;
  settings.heartbeat_interval = spec.heartbeat_interval_ms;
  settings.max_control_connections = spec.max_control_connections;
  settings.max_streams_per_listener = spec.max_streams_per_listener;
  settings.max_pending_external = spec.max_pending_external;
  settings.handshake_timeout = handshake_limit(handshake_timeout);
  return settings;
}

reverse::ReverseClientSettings client_settings(const config::ReverseClientSpec& spec,
                                               const config::Duration& handshake_timeout) {
  reverse::ReverseClientSettings settings;
  settings.auth_username = spec.auth_username;
  settings.auth_password = spec.auth_password;
  // These are the spec's own values even when it names a listener as the target. The target that
  // default_target worked out travels in the RouterTargetPolicy instead.
  settings.default_target_host = spec.default_target_host;
  settings.default_target_port = spec.default_target_port;
  if (spec.tls) {
    settings.tls = reverse::ReverseClientTlsSettings{spec.tls->server_name, spec.tls->ca_pem, spec.tls->client_cert_pem,
                                                     spec.tls->client_key_pem};
  }
  settings.server_addr = spec.server_addr;
  settings.reconnect_initial = spec.reconnect_initial_ms;
  settings.reconnect_max = spec.reconnect_max_ms;
  settings.heartbeat_interval = spec.heartbeat_interval_ms;
  settings.target_connect_timeout = kTargetConnectTimeoutMs;
  settings.handshake_timeout = handshake_limit(handshake_timeout);
  return settings;
}

// Links two tokens in one direction: the service's request cancels the server's own token, but a
// server that stops by itself does not stop the service. Both tokens are taken by value so that
// the coroutine keeps its copies across the wait.
net::awaitable<void> stop_on_request(core::async::CancellationToken request, core::async::CancellationToken server) {
  co_await request.wait_quietly();
  server.cancel();
}

net::awaitable<void> reverse_server_task(std::shared_ptr<reverse::ReverseServer> server,
                                         core::async::CancellationToken shutdown_request) {
  // The && waits for both sides, so after a request serve() is told through its own token and is
  // then awaited until it has returned. The shared pointer in this coroutine's frame keeps the
  // server alive until that point.
  co_await (server->serve() && stop_on_request(shutdown_request, server->shutdown_token()));
}

net::awaitable<void> reverse_client_task(std::shared_ptr<reverse::ReverseClient> client,
                                         core::async::CancellationToken shutdown_request, std::string client_id,
                                         uint32_t conn) {
  auto run = co_await core::async::run_until_cancelled(shutdown_request, client->run());
  // Logged only when run() ended by itself with an error; a run that gives no result ends without
  // a message. The conn field tells parallel connections of one client apart: three of them report
  // 0, 1 and 2.
  if (run && !*run) {
    OXBROW_ERROR(kTarget, "reverse client error", {"error", run->error().to_string()}, {"client_id", client_id},
                 {"server", format_socket_address(client->settings().server_addr)}, {"conn", conn});
  }
}

// The failure of a tunnel server, already logged: it names both of the server's binds, since
// either may be the one that failed.
SupervisorError server_failure(const config::ReverseServerSpec& spec, const reverse::ReverseError& error) {
  return SupervisorError::listener_bind(
      fmt::format("{}, {}", format_socket_address(spec.control_bind), format_socket_address(spec.external_bind)),
      core::IoError::custom(error.to_string()));
}

core::Result<BoundTunnelServer, SupervisorError> bind_reverse_server(
    const config::ReverseServerSpec& spec, const config::Duration& handshake_timeout, const StatePtr& state,
    const net::any_io_executor& executor, const core::async::CancellationToken& shutdown_request) {
  auto settings = server_settings(spec, handshake_timeout);
  // Checked before a server exists, so bad settings open no socket and are reported as a
  // configuration error, not as a failed bind.
  if (auto valid = settings.validate(); !valid) {
    OXBROW_ERROR(kTarget, "reverse server configuration validation failed; skipping", {"server_id", spec.id},
                 {"error", valid.error().to_string()});
    return core::unexpected(SupervisorError::config(valid.error().to_string()));
  }
  auto server = std::make_shared<reverse::ReverseServer>(std::move(settings), *state->clock);
  server->set_telemetry(state->tunnel_telemetry);
  auto bound = server->bind(executor);
  if (!bound) {
    OXBROW_ERROR(kTarget, "reverse server error", {"error", bound.error().to_string()});
    return core::unexpected(server_failure(spec, bound.error()));
  }
  // Registered only once bind() has succeeded, so a server that failed never shows up, and with
  // the address that bind() returned. It must also happen before the next statement, which moves
  // the server pointer away.
  state->reverse_registry->register_server(
      admin::ReverseRegistryEntry{format_socket_address(*bound), std::make_shared<const std::string>(spec.id), server->stats()});
  // The coroutine does not run until it is spawned, yet its frame already owns the server and so
  // keeps the bound sockets open. The executor travels with it so that the task runs on the worker
  // the server was bound on.
  return BoundTunnelServer{executor, reverse_server_task(std::move(server), shutdown_request)};
}

void start_reverse_clients(const config::ReverseClientSpec& spec, const reverse::RouteTarget& target,
                           const config::Duration& handshake_timeout,
                           const StatePtr& state, const WorkerPool& workers,
                           const core::async::TaskTracker& service_tasks,
                           const core::async::CancellationToken& shutdown_request) {
  // At least one connection is made: 0 in the spec counts as 1, while 4 stays 4.
  const uint32_t count = std::max<uint32_t>(spec.parallel_connections, 1);
  for (uint32_t conn = 0; conn < count; ++conn) {
    auto client = std::make_shared<reverse::ReverseClient>(client_settings(spec, handshake_timeout), *state->clock);
    client->set_telemetry(state->tunnel_telemetry);
    // Each connection gets a policy object of its own over the one shared router. It has to be in
    // place before the spawn below, after which run() may begin on another thread.
    client->set_resolver(route_policy(spec, target, state));
    // Parallel connections are spread by asking the pool for a worker each time. The id is copied
    // into the coroutine, which can outlive the reference to the spec.
    service_tasks.spawn(workers.next(), reverse_client_task(std::move(client), shutdown_request, spec.id, conn));
  }
}

net::awaitable<void> backward_server_task(std::shared_ptr<reverse::BackwardServer> server,
                                          core::async::CancellationToken shutdown_request) {
  // The same stop sequence as in reverse_server_task: the request reaches the server's own token,
  // and the task ends once serve() has returned as well.
  co_await (server->serve() && stop_on_request(shutdown_request, server->shutdown_token()));
}

// The counterpart of bind_reverse_server for the compat protocol. It takes fewer fields from the
// spec (TLS, allow_bind and the stream limits are not read), and bind() is the one step whose
// failure it reports.
core::Result<BoundTunnelServer, SupervisorError> bind_backward_server(
    const config::ReverseServerSpec& spec, const config::Duration& handshake_timeout, const StatePtr& state,
    const net::any_io_executor& executor, const core::async::CancellationToken& shutdown_request) {
  // The values are matched to the fields by position, so their order must follow the declaration
  // of BackwardServerSettings. User name and password go in as one joined credential.
  reverse::BackwardServerSettings settings{reverse::join_credentials(spec.auth_username, spec.auth_password),
                                           spec.control_bind,
                                           spec.external_bind,
                                           spec.max_control_connections,
                                           spec.heartbeat_interval_ms,
                                           handshake_limit(handshake_timeout),
                                           core::KeepaliveProbes{}};
  auto server = std::make_shared<reverse::BackwardServer>(std::move(settings), *state->clock);
  auto bound = server->bind(executor);
  if (!bound) {
    OXBROW_ERROR(kTarget, "vexo backward server error", {"error", bound.error().to_string()});
    return core::unexpected(server_failure(spec, bound.error()));
  }
  return BoundTunnelServer{executor, backward_server_task(std::move(server), shutdown_request)};
}

net::awaitable<void> backward_client_task(std::shared_ptr<reverse::BackwardClient> client,
                                          core::async::CancellationToken shutdown_request) {
  // Nothing is read from the outcome, so this task logs nothing when it ends, unlike
  // reverse_client_task.
  co_await core::async::run_until_cancelled(shutdown_request, client->run());
}

void start_backward_clients(const config::ReverseClientSpec& spec, const reverse::RouteTarget& target,
                            const StatePtr& state, const WorkerPool& workers,
                            const core::async::TaskTracker& service_tasks,
                            const core::async::CancellationToken& shutdown_request) {
  const uint32_t count = std::max<uint32_t>(spec.parallel_connections, 1);
  for (uint32_t slot = 0; slot < count; ++slot) {
    // Built anew on each pass because the client below takes the settings by move. The values
    // again go by position, and no handshake limit is among them.
    reverse::BackwardClientSettings settings{reverse::join_credentials(spec.auth_username, spec.auth_password),
                                             spec.backward_chain,
                                             spec.server_addr,
                                             spec.reconnect_initial_ms,
                                             spec.reconnect_max_ms,
                                             spec.heartbeat_interval_ms,
                                             kTargetConnectTimeoutMs,
                                             core::KeepaliveProbes{}};
    auto client =
        std::make_shared<reverse::BackwardClient>(std::move(settings), route_policy(spec, target, state), *state->clock);
    service_tasks.spawn(workers.next(), backward_client_task(std::move(client), shutdown_request));
  }
}

}  // namespace

// One server's failure does not hold back the rest: each spec ends up in either servers or
// failures, both in the order of the snapshot. The caller decides what the failures mean for the
// start as a whole.
BoundTunnelServers bind_tunnel_servers(const SnapshotPtr& snapshot, const StatePtr& state, const WorkerPool& workers,
                                      const core::async::CancellationToken& shutdown_request) {
  BoundTunnelServers bound;
  for (const auto& spec : snapshot->reverse_servers) {
    // Chosen before the bind because the sockets are opened on this executor and the server's task
    // is later spawned on it.
    const auto executor = workers.next();
    auto server = spec.vexo_compat
                      ? bind_backward_server(spec, snapshot->handshake_timeout, state, executor, shutdown_request)
                      : bind_reverse_server(spec, snapshot->handshake_timeout, state, executor, shutdown_request);
    if (server) {
      bound.servers.push_back(std::move(*server));
    } else {
      bound.failures.push_back(std::move(server).error());
    }
  }
  return bound;
}

// The servers are taken by value because their tasks can only be moved, and each can be spawned
// once.
void start_reverse_tunnels(BoundTunnelServers servers, const SnapshotPtr& snapshot, const StatePtr& state,
                           const WorkerPool& workers, const core::async::TaskTracker& service_tasks,
                           const core::async::CancellationToken& shutdown_request) {
  for (auto& server : servers.servers) service_tasks.spawn(server.executor, std::move(server.task));
  // Loaded once, so that all clients resolve their targets against the same set of bound listeners
  // even if the view is replaced meanwhile.
  const auto bound = state->admin_view_state.load();
  for (const auto& spec : snapshot->reverse_clients) {
    auto target = default_target(spec, *bound);
    if (!target) {
      OXBROW_ERROR(kTarget, "reverse client cannot start; skipping", {"client_id", spec.id}, {"error", target.error()});
      // Only this client is left out; the servers already spawned and the other clients go on.
      continue;
    }
    if (spec.vexo_compat) {
      start_backward_clients(spec, *target, state, workers, service_tasks, shutdown_request);
    } else {
      start_reverse_clients(spec, *target, snapshot->handshake_timeout, state, workers, service_tasks,
                            shutdown_request);
    }
  }
}

}  // namespace oxbrow::runtime
