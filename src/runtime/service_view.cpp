#include "runtime/service_view.hpp"

#include <chrono>

#include "runtime/socket_address.hpp"

namespace oxbrow::runtime {
namespace {

// The recorded address, else the configured bind when it is a socket address, else 0.0.0.0:0.
Endpoint listener_address(const std::vector<std::optional<Endpoint>>& recorded, const config::ListenerSpec& spec,
                          std::size_t index) {
  if (index < recorded.size() && recorded[index]) return *recorded[index];
  if (auto parsed = parse_socket_address(spec.bind)) return *parsed;
  return Endpoint(boost::asio::ip::address_v4::any(), 0);
}

uint64_t seconds_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

class SupervisorView final : public metrics::ServiceView {
 public:
  explicit SupervisorView(StatePtr state) : state_(std::move(state)) {}

  metrics::ServiceStatus status() const override {
    const auto snapshot = state_->current_snapshot();
    metrics::ServiceStatus status;
    {
      // A holder that failed leaves the addresses as they were; they are read all the same.
      auto recorded = state_->listener_addresses.lock();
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
    status.readiness = state_->ready.load();
    status.active_connections = state_->active_connections.load();
    status.uptime_secs = seconds_since(state_->started_at);
    status.listener_count = snapshot->listeners.size();
    status.udp_associations_active = state_->udp_stats->associations_active.load();
    status.upstream_count = snapshot->upstreams.size();
    return status;
  }

  metrics::BoundAddresses bound_addresses() const override {
    metrics::BoundAddresses out;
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

 private:
  StatePtr state_;
};

}  // namespace

std::shared_ptr<const metrics::ServiceView> make_service_view(StatePtr state) {
  return std::make_shared<const SupervisorView>(std::move(state));
}

}  // namespace oxbrow::runtime
