/*
 * Loads configuration text and prepares the shared state of a service before it runs. Preparation
 * checks the bind texts first, then fills the state in dependency order: clocks and statistics,
 * the metrics that attach to them, the first snapshot, and then the connector, router and UDP
 * registry built from these. What the run needs besides is moved into the PreparedSupervisor at
 * the end. Any error returns early, and the partly filled state is dropped with its last pointer.
 */
#include "runtime/state.hpp"

#include <fmt/format.h>

#include "config/pipeline/load.hpp"
#include "core/log.hpp"
#include "outbound/hop_table.hpp"
#include "runtime/socket_address.hpp"

namespace oxbrow::runtime {
namespace {

constexpr const char* kTarget = "oxbrow_runtime::supervisor";

// The first listener with UDP settings decides the service-wide limit; later ones that differ only
// cause a warning. Limits of 512, then 2048, give 512 and one warning, and with no UDP listener
// the result is 1024.
uint64_t global_udp_limit(const config::CompiledConfig& config) {
  std::optional<uint64_t> limit;
  for (const auto& listener : config.listeners) {
    if (!listener.udp) continue;
    const uint64_t value = listener.udp->max_associations_global;
    if (!limit) {
      limit = value;
    } else if (*limit != value) {
      OXBROW_WARN(kTarget, "multiple listeners specify udp.max_associations_global with different values; using first",
                  {"listener", listener.name}, {"existing", *limit}, {"other", value});
    }
  }
  return limit.value_or(1024);
}

}  // namespace

// The load error is flattened to its display text here, so callers get a message and not the
// error's structure.
core::Result<LoadedConfig, std::string> load_config_text(std::string_view text) {
  auto loaded = config::load_config_with_warnings(text);
  if (!loaded) return core::unexpected(loaded.error().to_string());
  return LoadedConfig{std::move(loaded->first), std::move(loaded->second)};
}

void log_config_warnings(const std::vector<config::ConfigWarning>& warnings) {
  for (const auto& warning : warnings) {
    OXBROW_WARN(kTarget, fmt::format("configuration warning at {}: {}", warning.field, warning.message),
                {"field", warning.field});
  }
}

core::Result<PreparedSupervisor, SupervisorError> prepare(std::shared_ptr<const config::CompiledConfig> config,
                                                          std::optional<std::string> config_path,
                                                          std::optional<StartOptions> options, Seams seams) {
  for (const auto& listener : config->listeners) {
    // A Unix listener has no TCP address to check, so its bind text is passed over.
    if (listener.unix) continue;
    if (!parse_socket_address(listener.bind)) {
      return core::unexpected(SupervisorError::listener_bind(listener.bind, SupervisorError::invalid_socket_address()));
    }
  }
  // The admin bind text is checked only when the admin server is enabled, so a disabled one does
  // not stop the start.
  if (config->admin && config->admin->enabled && !parse_socket_address(config->admin->bind)) {
    return core::unexpected(SupervisorError::admin_bind(config->admin->bind, SupervisorError::invalid_socket_address()));
  }

  auto state = std::make_shared<SupervisorState>();
  // Set before the UDP registry and started_at, which both use this clock.
  state->clock = seams.clock ? seams.clock : routing::process_steady_clock();
  state->wake_order_clock = seams.wake_order_clock ? seams.wake_order_clock : routing::process_steady_clock();
  state->udp_stats = std::make_shared<udp::UdpRelayStats>();
  state->tunnel_telemetry = std::make_shared<protocol::reverse::TunnelTelemetry>();
  state->shadowsocks_stats = std::make_shared<protocol::shadowsocks::ShadowsocksStats>();
  state->metrics = metrics::Metrics::create();
  state->metrics->attach_udp_stats(state->udp_stats);
  state->metrics->attach_shadowsocks_stats(state->shadowsocks_stats);

  // Without a previous snapshot every upstream is new and the generation is 0.
  auto snapshot = RuntimeSnapshot::build(*config, nullptr);
  if (!snapshot) return core::unexpected(SupervisorError::config(snapshot.error()));
  // Stored before the router, the probe set and the admin view are made, since they read it back
  // through current_snapshot().
  state->snapshot.store(*snapshot);
  outbound::HopTableParts parts;
  // Read here because the options are moved into the result further down.
  if (options) parts.tls_client = options->upstream_tls;
  parts.shadowsocks_counters = state->shadowsocks_stats;
  state->connector = std::make_shared<server::StandardConnector>(outbound::build_hop_table(std::move(parts)));
  state->router = std::make_shared<routing::Router>(*state->current_snapshot()->routing);
  state->udp_registry = std::make_shared<udp::UdpAssociationRegistry>(global_udp_limit(*config), *state->clock);

  PreparedSupervisor prepared;
  prepared.shutdown_request = core::async::CancellationToken();
  prepared.listener_token = core::async::CancellationToken();
  prepared.service_token = core::async::CancellationToken();
  prepared.connection_token = core::async::CancellationToken();
  prepared.admin_token = core::async::CancellationToken();
  // The health probes get the connection token, so they are tied to the connections' cancellation
  // and not to that of the listeners. It has to be assigned before the probe set below is
  // constructed with it.
  state->shutdown = prepared.connection_token;
  // Without upstreams there is nothing to probe and the pointer stays null, so code that reads
  // health_probes must allow for that.
  if (!state->current_snapshot()->upstreams.empty()) {
    *state->health_probes.lock() = std::make_unique<routing::HealthProbeSet>(state->shutdown, routing::ProbeSeams{}, state->health_tasks);
  }

  state->transparent_accepted_count = std::make_shared<std::atomic<uint64_t>>(0);
  state->transparent_original_dst_failures = std::make_shared<std::atomic<uint64_t>>(0);
  state->redirect_probe = seams.redirect_probe ? seams.redirect_probe : CapabilityProbe([] { return probe_redirection(); });
  state->started_at = state->clock->now();
  state->reverse_registry = std::make_shared<admin::ReverseRegistry>();
  // No listener is bound yet, so both per-listener vectors start empty; a reader must check their
  // size before indexing by listener position.
  state->admin_view_state.store(
      std::make_shared<const AdminViewState>(AdminViewState{{}, {}, state->current_snapshot()}));
  state->metrics->attach_runtime_sources(state->transparent_accepted_count, state->transparent_original_dst_failures);

  // The grace period is copied out before config is moved on the next line. In the same way, the
  // metrics pointer is taken before state is moved.
  prepared.shutdown_grace = config->process.shutdown_grace;
  prepared.config = std::move(config);
  prepared.config_path = std::move(config_path);
  prepared.options = std::move(options);
  prepared.metrics_registry = state->metrics;
  prepared.state = std::move(state);
  // Filled in before the seams are moved, so the run finds a callable loader; an empty handler is
  // left empty.
  if (!seams.loader) seams.loader = &load_config_text;
  prepared.seams = std::move(seams);
  return prepared;
}

}  // namespace oxbrow::runtime
