/*
 * Answers the questions that the admin and metrics sides ask about the running service, without
 * changing it. Status and bound addresses combine the current snapshot with the addresses recorded
 * under a lock, while the admin view comes from one stored object that holds addresses, bound
 * flags and snapshot together. In both cases a listener's position in the snapshot is the index
 * into the other lists. Configuration handed out by pointer keeps its snapshot alive, so it stays
 * valid across a reload.
 */
#include "runtime/service_view.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include "runtime/socket_address.hpp"

namespace oxbrow::runtime {
namespace {

// The recorded address, else the configured bind when it is a socket address, else 0.0.0.0:0.
// A Unix listener has no socket address of its own: its bind text is never shown as one.
Endpoint listener_address(const std::vector<std::optional<Endpoint>>& recorded, const config::ListenerSpec& spec,
                          std::size_t index) {
  // The recorded list may be shorter than the snapshot's, and an entry may be empty. Both cases
  // fall through to the configured bind.
  if (index < recorded.size() && recorded[index]) return *recorded[index];
  if (!spec.unix) {
    if (auto parsed = parse_socket_address(spec.bind)) return *parsed;
  }
  return Endpoint(boost::asio::ip::address_v4::any(), 0);
}

uint64_t seconds_since(core::Clock::time_point start, const core::Clock& clock) {
  const auto now = clock.now();
  // Without this test a clock reading before `start` would turn a negative count into a huge
  // unsigned one. Otherwise fractions are cut off, so 1.9 seconds gives 1.
  if (now < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

std::string local_addr_text(const AdminViewState& view, std::size_t index) {
  if (index < view.addresses.size() && view.addresses[index]) return format_socket_address(*view.addresses[index]);
  const auto& spec = view.snapshot->listeners[index];
  // The socket path is shown only once the listener is marked as bound. Unlike listener_address,
  // this gives an empty text when nothing is known, not a placeholder address.
  const bool bound = index < view.bound.size() && view.bound[index];
  return spec.unix && bound ? spec.unix->path : std::string();
}

// A transparent listener's capability is asked of `redirect_probe`, as the listener asked it
// when it was bound.
admin::ListenerView listener_view(const AdminViewState& view, std::size_t index, const CapabilityProbe& redirect_probe) {
  const auto& spec = view.snapshot->listeners[index];
  admin::ListenerView out;
  out.name = spec.name;
  out.bind = spec.bind;
  out.local_addr = local_addr_text(view, index);
  for (const auto protocol : spec.protocols) out.protocols.emplace_back(core::to_string(protocol));
  out.udp_enabled = spec.udp && spec.udp->enabled;
  // Transparent takes precedence over Unix in `mode`. The probe runs anew for each such listener
  // on each view, and other listeners keep the default capability fields.
  if (spec.transparent && spec.transparent->enabled) {
    out.mode = "transparent";
    const CapabilityStatus status = redirect_probe();
    out.capability_status = std::string(to_string(status));
    out.original_dst_support = status == CapabilityStatus::Available;
  } else {
    out.mode = spec.unix ? "unix" : "standard";
  }
  // Tested apart from `mode`, so a transparent listener with a Unix section still shows its socket
  // path.
  if (spec.unix) {
    out.unix_socket_path = spec.unix->path;
    out.unix_socket_unlink_existing = spec.unix->unlink_existing;
  }
  return out;
}

class SupervisorView final : public admin::AdminViewProvider {
 public:
  explicit SupervisorView(StatePtr state) : state_(std::move(state)) {}

  metrics::ServiceStatus status() const override {
    // The snapshot is fetched once and used throughout, so the listeners, counts and generation
    // agree even if a reload stores another one meanwhile.
    const auto snapshot = state_->current_snapshot();
    metrics::ServiceStatus status;
    {
      // A holder that failed leaves the addresses as they were; they are read all the same.
      auto recorded = state_->listener_addresses.lock();
      // The address lock covers only this loop and is released before the remaining fields are
      // filled in.
      for (std::size_t i = 0; i < snapshot->listeners.size(); ++i) {
        const auto& spec = snapshot->listeners[i];
        metrics::ListenerStatus listener;
        listener.name = spec.name;
        listener.bind = spec.bind;
        listener.local_addr = listener_address(*recorded, spec, i);
        for (const auto protocol : spec.protocols) listener.protocols.emplace_back(core::to_string(protocol));
        listener.udp_enabled = spec.udp && spec.udp->enabled;
        status.listeners.push_back(std::move(listener));
      }
    }
    status.generation = snapshot->generation;
    // The live values are loaded one by one, so they may stem from slightly different moments.
    status.readiness = state_->ready.load();
    status.active_connections = state_->active_connections.load();
    status.uptime_secs = seconds_since(state_->started_at, *state_->clock);
    status.listener_count = snapshot->listeners.size();
    status.udp_associations_active = state_->udp_stats->associations_active.load();
    status.upstream_count = snapshot->upstreams.size();
    return status;
  }

  metrics::BoundAddresses bound_addresses() const override {
    metrics::BoundAddresses out;
    // Both locks are held until the return, and code that needs the two together must take them in
    // this order.
    auto recorded = state_->listener_addresses.lock();
    auto admin = state_->admin_address.lock();
    const auto snapshot = state_->current_snapshot();
    for (std::size_t i = 0; i < snapshot->listeners.size(); ++i) {
      out.listeners.emplace_back(snapshot->listeners[i].name, listener_address(*recorded, snapshot->listeners[i], i));
    }
    out.admin = *admin;
    return out;
  }

  uint64_t generation() const override { return state_->current_snapshot()->generation; }
  bool ready() const override { return state_->ready.load(); }
  std::string metrics_text() const override { return state_->runtime_metrics().render(); }

  admin::AdminView admin_view() const override {
    const auto view = state_->admin_view_state.load();
    // This uses the snapshot stored in the view, not the state's current one, so that the indexes
    // fit the view's own addresses and flags. The reference stays valid because `view` holds the
    // owner.
    const auto& snapshot = *view->snapshot;
    admin::AdminView out;
    for (std::size_t i = 0; i < snapshot.listeners.size(); ++i) out.listeners.push_back(listener_view(*view, i, state_->redirect_probe));
    if (snapshot.admin) {
      // The pointer refers to the static content but shares ownership of the whole snapshot.
      // Nothing is copied, and the routes outlive a reload for as long as the caller keeps them.
      out.static_routes = std::shared_ptr<const std::vector<config::StaticContentSpec>>(view->snapshot,
                                                                                      &snapshot.admin->static_content);
      out.pac = snapshot.admin->pac;
    }
    out.routing = snapshot.routing;
    out.generation = snapshot.generation;
    return out;
  }

  std::shared_ptr<const config::AdminAuthSettings> admin_auth() const override {
    auto snapshot = state_->current_snapshot();
    // A missing admin section and one without authentication both give null.
    if (!snapshot->admin || !snapshot->admin->auth) return nullptr;
    // The address is taken before `snapshot` is moved into the result, as the variable is null
    // afterwards. The returned pointer then keeps the whole snapshot alive.
    const config::AdminAuthSettings* auth = &*snapshot->admin->auth;
    return std::shared_ptr<const config::AdminAuthSettings>(std::move(snapshot), auth);
  }

  uint64_t active_connections() const override { return state_->active_connections.load(); }

 private:
  StatePtr state_;
};

}  // namespace

std::shared_ptr<const admin::AdminViewProvider> make_service_view(StatePtr state) {
  return std::make_shared<const SupervisorView>(std::move(state));
}

}  // namespace oxbrow::runtime
