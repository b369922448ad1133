#pragma once
// The runtime upstream: its hop chain, connection counters and health block, shared by the
// groups that name it, the health probes, the admin pages and the metrics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/hop.hpp"

namespace oxbrow::routing {

enum class HealthState : uint8_t { Unknown, Healthy, Suspect, Unhealthy, Recovering, Disabled };
// "Unknown", "Healthy", ... (display and debug alike).
std::string_view to_string(HealthState state) noexcept;
// Unknown, Healthy, Suspect and Recovering may be chosen; Unhealthy and Disabled not.
constexpr bool is_eligible_state(HealthState state) noexcept {
  return state != HealthState::Unhealthy && state != HealthState::Disabled;
}

struct HealthConfig {
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  uint32_t failures_to_unhealthy = 3;
  uint32_t successes_to_healthy = 2;
  HealthState initial_state = HealthState::Unknown;
  bool operator==(const HealthConfig&) const = default;
};

struct HealthStatus {
  std::optional<std::string> last_error;
  std::optional<std::chrono::system_clock::time_point> last_check;
  std::optional<std::chrono::system_clock::time_point> last_success;
  std::optional<std::chrono::system_clock::time_point> last_failure;
  std::optional<std::chrono::nanoseconds> last_latency;
  uint32_t consecutive_successes = 0;
  uint32_t consecutive_failures = 0;
  HealthState state = HealthState::Unknown;
};

// Where the TCP probe connects, and how long it may take.
struct ProbeTarget {
  boost::asio::ip::tcp::endpoint address;
  std::chrono::nanoseconds timeout{};
};

class Upstream {
 public:
  Upstream(std::string id, std::shared_ptr<const core::ProxyChain> chain, HealthConfig health_config,
           std::optional<ProbeTarget> probe_target);
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  const HealthConfig health_config;
  const std::optional<ProbeTarget> probe_target;
  const std::string id;
  const std::shared_ptr<const core::ProxyChain> chain;
  // Connections established through this upstream and not yet closed.
  std::atomic<uint64_t> active{0};
  // Selections whose connection is neither established nor abandoned yet.
  std::atomic<uint64_t> in_flight{0};
  // False keeps the upstream out of every selection.
  std::atomic<bool> enabled{true};

  HealthState health_state() const;
  HealthStatus health() const;
  // Enabled and in an eligible state, read now.
  bool is_eligible() const;
  bool is_enabled() const noexcept { return enabled.load(std::memory_order_relaxed); }
  // The load least-connections compares.
  uint64_t load() const noexcept { return active.load() + in_flight.load(); }

  // Apply one probe result; each returns the new state.
  HealthState record_success(std::chrono::nanoseconds latency);
  HealthState record_failure(std::string error);

 private:
  mutable std::shared_mutex health_mutex_;
  HealthStatus health_;
};

using UpstreamPtr = std::shared_ptr<Upstream>;

// A hold on one selected upstream. Until mark_active it stands for one unit of the
// upstream's in_flight; released without mark_active it gives that unit back.
class UpstreamLease {
 public:
  // Counts the selection: in_flight goes up by one.
  explicit UpstreamLease(UpstreamPtr upstream);
  UpstreamLease(UpstreamLease&& other) noexcept;
  UpstreamLease& operator=(UpstreamLease&& other) noexcept;
  UpstreamLease(const UpstreamLease&) = delete;
  UpstreamLease& operator=(const UpstreamLease&) = delete;
  ~UpstreamLease();

  // The connection is established: in_flight down, active up. The caller lowers active
  // when the connection ends. A second call changes nothing.
  UpstreamPtr mark_active();
  const UpstreamPtr& upstream() const noexcept { return upstream_; }
  bool activated() const noexcept { return activated_; }

 private:
  void release() noexcept;
  UpstreamPtr upstream_;
  bool activated_ = false;
};

// Holds one active connection or flow of an upstream: `active` goes down by one when it is released
// or destroyed.
class ActiveUpstream {
 public:
  ActiveUpstream() = default;
  explicit ActiveUpstream(UpstreamPtr upstream) noexcept : upstream_(std::move(upstream)) {}
  ActiveUpstream(ActiveUpstream&& other) noexcept : upstream_(std::move(other.upstream_)) {}
  ActiveUpstream& operator=(ActiveUpstream&& other) noexcept {
    if (this != &other) {
      release();
      upstream_ = std::move(other.upstream_);
    }
    return *this;
  }
  ~ActiveUpstream() { release(); }

  const UpstreamPtr& upstream() const noexcept { return upstream_; }
  void release() noexcept {
    if (upstream_) upstream_->active.fetch_sub(1);
    upstream_.reset();
  }

 private:
  UpstreamPtr upstream_;
};

}  // namespace oxbrow::routing
