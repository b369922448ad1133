/*
 * Decides whether a new configuration can be applied to the running service and, if so, switches
 * to it. restart_required_reason compares old and new listeners pair by pair, then the timeouts
 * and the admin endpoint, and stops at the first difference. reload runs that check and builds the
 * new snapshot before it stores anything, so a rejected or failed reload leaves the current
 * snapshot in place. After the snapshot is stored, the router table, admin view, health probes and
 * HTTP/2 pool are brought into line with it.
 */
#include "runtime/reload.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "protocol/http/h2/pool.hpp"
#include "runtime/socket_address.hpp"

namespace oxbrow::runtime {
namespace {

// Paths compare by their components: doubled and trailing separators and "." steps do not count.
std::vector<std::string_view> path_components(std::string_view path) {
  // The parts are views into `path`, which must outlive them. "/run//app/./s.sock/" gives "/",
  // "run", "app", "s.sock". A ".." is kept as an ordinary part, so "/a/../b" and "/b" count as
  // different.
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    // Without the min, a missing separator would give npos, and `end + 1` would wrap to 0 and
    // start over. For "a/b" the ends are 1 and 3, so `start` runs 0, 2, 4 and the loop stops.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    // A "." survives only as the very first part, so "./a" differs from "a". In "/./a" the root is
    // already in the list and the "." is dropped.
    const bool leading_dot = part == "." && parts.empty();
    if (!part.empty() && (part != "." || leading_dot)) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string udp_bind_text(const config::UdpSocketAddr& addr) {
  return format_socket_address(Endpoint(addr.address(), addr.port()));
}

// This and the next two helpers split the UDP settings into groups, each with its own message. A
// field that none of them compares passes as unchanged, so a new one has to be added to one of
// them.
bool same_udp_endpoint(const config::UdpSettings& a, const config::UdpSettings& b) {
  return a.bind == b.bind && a.enabled == b.enabled && a.mode == b.mode && a.advertise == b.advertise;
}
bool same_udp_limits(const config::UdpSettings& a, const config::UdpSettings& b) {
  return a.max_associations == b.max_associations && a.max_targets_per_association == b.max_targets_per_association &&
         a.max_datagram_size == b.max_datagram_size && a.max_associations_global == b.max_associations_global;
}
bool same_udp_behaviour(const config::UdpSettings& a, const config::UdpSettings& b) {
  return a.idle_timeout == b.idle_timeout && a.target_idle_timeout == b.target_idle_timeout &&
         a.upstream_connect_timeout == b.upstream_connect_timeout && a.client_pin == b.client_pin &&
         a.allow_private_egress == b.allow_private_egress && a.upstream_udp_bind == b.upstream_udp_bind &&
         a.fixed_target == b.fixed_target;
}

// An absent section and a disabled one both count as off.
bool transparent_on(const std::optional<config::TransparentSpec>& t) { return t && t->enabled; }

// Returns the first difference found, so the order of the checks decides which message is reported
// when several settings changed. The name comes first, since the later messages identify the
// listener by it.
std::optional<std::string> listener_difference(const config::ListenerSpec& o, const config::ListenerSpec& n) {
  const std::string& name = n.name;
  const auto reason = [](std::string text) { return std::optional<std::string>(text + "; restart required"); };
  if (o.name != n.name) return reason(fmt::format("listener name changed ('{}' -> '{}')", o.name, n.name));
  if (o.bind != n.bind) {
    return reason(fmt::format("listener bind address changed for '{}': '{}' -> '{}'", name, o.bind, n.bind));
  }
  // Adding the section is a difference even when its `enabled` is false, unlike the transparent
  // section below.
  if (!o.udp && n.udp) {
    return reason(fmt::format("UDP configuration added for '{}': '{}'", name, udp_bind_text(n.udp->bind)));
  }
  if (o.udp && !n.udp) return reason(fmt::format("UDP configuration removed for '{}'", name));
  if (o.udp && n.udp) {
    if (!same_udp_endpoint(*o.udp, *n.udp)) return reason(fmt::format("UDP listener configuration changed for '{}'", name));
    if (!same_udp_limits(*o.udp, *n.udp)) return reason(fmt::format("UDP listener limits changed for '{}'", name));
    if (!same_udp_behaviour(*o.udp, *n.udp)) return reason(fmt::format("UDP listener settings changed for '{}'", name));
  }
  // Only an enabled section matters when one side has none. Going from no section to one with
  // enabled=false, or back, passes all three transparent checks and needs no restart.
  if (transparent_on(o.transparent) && !n.transparent) {
    return reason(fmt::format("transparent proxy configuration removed for '{}'", name));
  }
  if (transparent_on(n.transparent) && !o.transparent) return reason(fmt::format("transparent proxy enabled for '{}'", name));
  if (o.transparent && n.transparent &&
      (o.transparent->enabled != n.transparent->enabled || o.transparent->protocol != n.transparent->protocol)) {
    return reason(fmt::format("transparent config changed for '{}': enabled {} -> {}", name, o.transparent->enabled,
                              n.transparent->enabled));
  }
  if (o.unix && !n.unix) return reason(fmt::format("unix socket removed for '{}'", name));
  if (!o.unix && n.unix) return reason(fmt::format("unix socket added for '{}'", name));
  // Paths are compared by component, so "/run//a.sock" equals "/run/a.sock". `unlink_existing` is
  // left out: it matters only while binding, so changing it alone is accepted.
  if (o.unix && n.unix &&
      (path_components(o.unix->path) != path_components(n.unix->path) || o.unix->mode != n.unix->mode)) {
    return reason(fmt::format("unix socket path changed for '{}': '{}' -> '{}'", name, o.unix->path, n.unix->path));
  }
  if (o.reuse_port != n.reuse_port) return reason(fmt::format("listener socket options changed for '{}'", name));
  if (o.protocols != n.protocols) return reason(fmt::format("listener protocols changed for '{}'", name));
  // Presence is compared before content here and for TLS, Shadowsocks and Trojan below. Once both
  // sides are known to agree, testing `o` alone makes it valid to dereference `n`.
  if (o.auth.has_value() != n.auth.has_value()) return reason(fmt::format("listener auth presence changed for '{}'", name));
  // The message names the listener but none of the compared values, which include a password.
  if (o.auth && (o.auth->type != n.auth->type || o.auth->username != n.auth->username ||
                 o.auth->password != n.auth->password || o.auth->password_env != n.auth->password_env)) {
    return reason(fmt::format("listener auth material changed for '{}'", name));
  }
  if (o.tls.has_value() != n.tls.has_value()) return reason(fmt::format("listener TLS presence changed for '{}'", name));
  if (o.tls && *o.tls != *n.tls) return reason(fmt::format("listener TLS material changed for '{}'", name));
  if (o.shadowsocks.has_value() != n.shadowsocks.has_value()) {
    return reason(fmt::format("listener shadowsocks presence changed for '{}'", name));
  }
  if (o.shadowsocks && *o.shadowsocks != *n.shadowsocks) {
    return reason(fmt::format("listener shadowsocks configuration changed for '{}'", name));
  }
  if (o.trojan.has_value() != n.trojan.has_value()) {
    return reason(fmt::format("listener trojan presence changed for '{}'", name));
  }
  if (o.trojan && *o.trojan != *n.trojan) return reason(fmt::format("listener trojan configuration changed for '{}'", name));
  if (o.connection_limit != n.connection_limit || o.fixed_target != n.fixed_target || o.local_bind != n.local_bind) {
    return reason(fmt::format("listener connection_limit/fixed_target/local_bind changed for '{}'", name));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> restart_required_reason(const std::vector<config::ListenerSpec>& old_listeners,
                                                   const config::Duration& old_handshake,
                                                   const config::Duration& old_connect,
                                                   const std::optional<config::AdminSettings>& old_admin,
                                                   const config::CompiledConfig& next) {
  // Equal counts are needed before the loop, which uses one index for both lists.
  if (old_listeners.size() != next.listeners.size()) {
    return fmt::format("listener count changed ({} -> {}); restart required", old_listeners.size(), next.listeners.size());
  }
  for (std::size_t i = 0; i < old_listeners.size(); ++i) {
    // Listeners are matched by position, not by name. Reordering "a", "b" to "b", "a" is therefore
    // reported as a name change of the first one.
    if (auto reason = listener_difference(old_listeners[i], next.listeners[i])) return reason;
  }
  if (old_handshake != next.timeouts.handshake || old_connect != next.timeouts.connect) {
    return std::string("timeout configuration changed; restart required");
  }
  // Only the presence, `bind` and `enabled` count. Other admin settings, such as static content or
  // authentication, are read from the snapshot and change with it. `next.admin` is dereferenced
  // only when both sides are present.
  const bool admin_changed = old_admin.has_value() != next.admin.has_value() ||
                             (old_admin && (old_admin->bind != next.admin->bind || old_admin->enabled != next.admin->enabled));
  if (admin_changed) return std::string("admin endpoint bind configuration changed; restart required");
  return std::nullopt;
}

void reset_health_probes(SupervisorState& state) {
  // The guard in `probes` is held to the end of the function, so concurrent calls replace the
  // probes one after another. A slot left behind by a failed holder is emptied and the work goes
  // on.
  auto [probes, reset] = state.health_probes.lock_or_reset([](auto& slot) { slot.reset(); });
  if (reset) {
    OXBROW_WARN("oxbrow_runtime::supervisor", std::string("health manager state was poisoned; resetting it: ") + kPoisonedLock);
  }
  // The old probes are told to stop before new ones are spawned.
  if (*probes) (*probes)->abort_all();
  // The upstreams come from the published snapshot, so a caller must store a new snapshot before
  // calling this.
  auto upstreams = state.current_snapshot()->upstream_list();
  if (upstreams.empty()) {
    // With no upstreams the slot is left null instead of holding an empty set.
    probes->reset();
    return;
  }
  auto next = std::make_unique<routing::HealthProbeSet>(state.shutdown, routing::ProbeSeams{}, state.health_tasks);
  {
    // This lock is taken while the one on the probes is held, so code that needs both must take
    // them in that order. If no runtime is set, the new set is still stored, but without any
    // probes spawned.
    auto runtime = state.health_runtime.lock();
    if (*runtime) routing::spawn_probes_on(*next, **runtime, upstreams);
  }
  *probes = std::move(next);
}

ReloadOutcome reload(SupervisorState& state, const config::CompiledConfig& next) {
  // Taken before the current snapshot is read. Otherwise two reloads could both start from the
  // same snapshot, and the later one would overwrite the other's result unseen.
  std::lock_guard reload_lock(state.reload_mutex);
  const SnapshotPtr current = state.current_snapshot();
  if (auto reason = restart_required_reason(current->listeners, current->handshake_timeout, current->connect_timeout,
                                            current->admin, next)) {
    state.runtime_metrics().record_reload(false);
    return {ReloadOutcome::Rejected{std::move(*reason)}};
  }
  // `current` keeps the old snapshot alive while build uses the raw pointer to it.
  auto built = RuntimeSnapshot::build(next, current.get());
  if (!built) {
    state.runtime_metrics().record_reload(false);
    return {ReloadOutcome::Failed{"snapshot build: " + built.error()}};
  }
  const SnapshotPtr fresh = *built;
  // Must come before reset_health_probes, which reads the snapshot back from the state to find its
  // upstreams.
  state.snapshot.store(fresh);
  state.router->replace_table(*fresh->routing);
  // A reload opens no sockets, so the addresses and bound flags are carried over. They are indexed
  // by listener position and still match, because the check above let through only the same
  // listeners in the same order. A fresh object is stored, so a reader holding the old view keeps
  // a consistent one.
  const auto view = state.admin_view_state.load();
  state.admin_view_state.store(
      std::make_shared<const AdminViewState>(AdminViewState{view->addresses, view->bound, fresh}));
  reset_health_probes(state);
  // Pooled HTTP/2 connections may lead through upstreams the new configuration dropped.
  protocol::http::h2_connection_pool().clear();
  state.runtime_metrics().set_config_generation(fresh->generation);
  state.runtime_metrics().record_reload(true);
  return {ReloadOutcome::Applied{fresh->generation, fresh->upstreams.size()}};
}

}  // namespace oxbrow::runtime
