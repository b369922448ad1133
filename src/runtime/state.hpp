#pragma once
// The shared record of a running service, and what preparation hands to the supervisor's run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "admin/reverse.hpp"
#include "config/compiled.hpp"
#include "config/pipeline/load_error.hpp"
#include "core/async/cancellation_token.hpp"
#include "core/async/semaphore.hpp"
#include "core/async/task_tracker.hpp"
#include "protocol/shadowsocks/stats.hpp"
#include "udp/stats.hpp"
#include "udp/registry.hpp"
#include "core/poison_mutex.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "metrics/metrics.hpp"
#include "routing/health.hpp"
#include "routing/table.hpp"
#include "runtime/error.hpp"
#include "runtime/snapshot.hpp"
#include "inbound/auth_reuse_cache.hpp"
#include "server/accept.hpp"
#include "server/execute/context.hpp"
#include "server/execute/report.hpp"
#include "server/execute/standard_connector.hpp"
#include "sysproxy/command.hpp"
#include "tls/config.hpp"
#include "core/hop_table.hpp"
#include "core/clock.hpp"
#include "protocol/reverse/telemetry.hpp"

namespace oxbrow::runtime {

using Endpoint = boost::asio::ip::tcp::endpoint;

// What the admin view reads, by listener position: the bound address of each listener and
// whether it bound at all (a Unix listener has no address); and the snapshot they belong to.
struct AdminViewState {
  std::vector<std::optional<Endpoint>> addresses;
  std::vector<bool> bound;
  SnapshotPtr snapshot;
};

struct SupervisorState {
  // Every timer of the runtime: the TLS handshake bound, the accept back-off, the drain.
  std::shared_ptr<const core::Clock> clock;
  // How long the connections of a worker have stayed before it gives way to a worker that holds
  // fewer, on a shared listening socket (runtime/listeners/tcp.cpp).
  std::shared_ptr<const core::Clock> wake_order_clock;
  std::shared_ptr<metrics::Metrics> metrics;
  metrics::MetricsSink& metrics_sink() const noexcept { return *metrics; }
  metrics::RuntimeMetricsSink& runtime_metrics() const noexcept { return *metrics; }

  // The runtime health probes are spawned on; set by the run, read by the reload.
  core::PoisonMutex<std::optional<boost::asio::any_io_executor>> health_runtime;

  std::atomic<SnapshotPtr> snapshot;
  std::shared_ptr<routing::Router> router;

  // How connections reach their targets: the core dial and the service's hop table.
  std::shared_ptr<const server::UpstreamConnector> connector;

  std::atomic<bool> ready{false};
  std::atomic<uint64_t> active_connections{0};
  std::atomic<uint64_t> next_connection_id{1};

  core::PoisonMutex<std::optional<Endpoint>> admin_address;
  // By listener position; none for a listener without a bound TCP address.
  core::PoisonMutex<std::vector<std::optional<Endpoint>>> listener_addresses;

  std::atomic<std::shared_ptr<const AdminViewState>> admin_view_state;
  // Every reverse-tunnel server, registered once its control listener is bound.
  std::shared_ptr<admin::ReverseRegistry> reverse_registry;

  core::PoisonMutex<std::unique_ptr<routing::HealthProbeSet>> health_probes;
  // Every probe task of every generation, so that the stop can wait for them before the
  // runtime they run on goes away.
  core::async::TaskTracker health_tasks;
  // The token the health-probe sets hold clones of.
  core::async::CancellationToken shutdown;

  std::shared_ptr<udp::UdpRelayStats> udp_stats;
  // Shared by every reverse-tunnel server and client of the service.
  std::shared_ptr<protocol::reverse::TunnelTelemetry> tunnel_telemetry;
  std::shared_ptr<protocol::shadowsocks::ShadowsocksStats> shadowsocks_stats;
  core::async::TaskTracker udp_association_tracker;
  std::shared_ptr<std::atomic<uint64_t>> transparent_accepted_count;
  std::shared_ptr<std::atomic<uint64_t>> transparent_original_dst_failures;
  // Whether redirected connections can be told their original destination: a transparent
  // listener binds as one by its answer, and the admin view shows the same answer.
  CapabilityProbe redirect_probe;
  // The live SOCKS5 UDP associations of the service, under the service-wide limit; the admin
  // server reads it as udp::UdpAssociationCounts.
  std::shared_ptr<udp::UdpAssociationRegistry> udp_registry;

  // Held for the whole of Supervisor::reload, so that a hang-up reload and a host reload never
  // interleave.
  std::mutex reload_mutex;

  // On `clock`.
  core::Clock::time_point started_at;

  SnapshotPtr current_snapshot() const { return snapshot.load(); }
};

using StatePtr = std::shared_ptr<SupervisorState>;

// Options of a vexo-compatible start.
struct StartOptions {
  std::shared_ptr<inbound::AuthReuseCache> auth_reuse;
  bool system_proxy = false;
  bool ssh_insecure_host_keys = false;
  // Whom the service's TLS and Trojan hops trust, and the client identity they present;
  // absent: the built-in roots.
  std::optional<tls::TlsClientOptions> upstream_tls;
};

// A listener's settings for the tasks that serve it.
struct ListenerContext {
  // The listener's position in the configuration, which the snapshot's per-listener parts follow.
  std::size_t index = 0;
  std::string name;
  std::string bind;
  uint32_t connection_limit = 1024;
  // Its `connection_limit` permits, shared by the accept loops and the HTTP/2 tunnels.
  std::shared_ptr<core::async::Semaphore> connection_slots;
  config::ListenerSpec spec;
  // Protocols, fixed target and authentication, shared by every connection.
  std::shared_ptr<const server::AcceptSettings> accept;
  core::async::CancellationToken token;
};

// Serves one accepted connection to its end (server::handle_connection unless a test puts
// another in its place).
using ConnectionHandler =
    std::function<boost::asio::awaitable<server::ExecutionReport>(core::BoxedStream, server::ConnectionContext)>;

// A configuration document loaded, validated and compiled, with the security review's findings.
struct LoadedConfig {
  config::CompiledConfig config;
  std::vector<config::ConfigWarning> warnings;
};
// Text to configuration; the error is the load error's display text.
using ConfigTextLoader = std::function<core::Result<LoadedConfig, std::string>(std::string_view)>;

// The standard loader: load_config_with_warnings.
core::Result<LoadedConfig, std::string> load_config_text(std::string_view text);

// What the supervisor gets from the serving layers above it.
struct Seams {
  // Empty: the handler the listener kind chooses for its protocols.
  ConnectionHandler handler;
  // For the hang-up reloads of a service started from a file. Empty: load_config_text.
  ConfigTextLoader loader;
  // Empty: the process's steady clock.
  std::shared_ptr<const core::Clock> clock;
  // Empty: the process's steady clock. Apart from `clock`, whose sleepers tests count: a worker
  // that holds a connection looks at the wake order on this one.
  std::shared_ptr<const core::Clock> wake_order_clock;
  // Empty: probe_redirection.
  CapabilityProbe redirect_probe;
  // What applies and restores the system proxy settings. Empty: the programs themselves.
  std::shared_ptr<const sysproxy::CommandRunner> system_commands;
};

struct PreparedSupervisor {
  std::shared_ptr<const config::CompiledConfig> config;
  std::optional<std::string> config_path;
  config::Duration shutdown_grace;
  std::optional<StartOptions> options;
  StatePtr state;
  std::shared_ptr<metrics::Metrics> metrics_registry;
  core::async::CancellationToken shutdown_request;
  core::async::CancellationToken listener_token;
  core::async::CancellationToken service_token;
  core::async::CancellationToken connection_token;
  core::async::CancellationToken admin_token;
  core::async::TaskTracker service_tasks;
  core::async::TaskTracker connection_tasks;
  core::async::TaskTracker admin_tasks;
  Seams seams;
};

// Everything a service needs before any socket is bound; fails on a listener bind text that is
// no socket address, a dangling group or rule reference, or an admin bind text that is none.
core::Result<PreparedSupervisor, SupervisorError> prepare(std::shared_ptr<const config::CompiledConfig> config,
                                                          std::optional<std::string> config_path,
                                                          std::optional<StartOptions> options, Seams seams);

// What a poisoned state lock reports, after "... was poisoned; resetting it: ".
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// Logs each finding of the security review at WARN.
void log_config_warnings(const std::vector<config::ConfigWarning>& warnings);

}  // namespace oxbrow::runtime
