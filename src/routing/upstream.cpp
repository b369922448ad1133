/*
 * Keeps an upstream's health state and its connection counts. Probe results update the run
 * counters under a mutex, and two transition functions derive the next state from the old one and
 * the current run length. The lease ties one selection to one unit of in_flight, which becomes a
 * unit of active once the connection is established or is given back on release.
 */
#include "routing/upstream.hpp"

#include <array>
#include <limits>
#include <mutex>

namespace oxbrow::routing {
namespace {

constexpr std::array<std::string_view, 6> kStateNames = {"Unknown",   "Healthy",    "Suspect",
                                                         "Unhealthy", "Recovering", "Disabled"};

// Stops at the maximum, because wrapping to 0 would make a long run look like none.
uint32_t saturating_increment(uint32_t n) noexcept {
  return n == std::numeric_limits<uint32_t>::max() ? n : n + 1;
}

HealthState after_success(HealthState old, uint32_t successes, uint32_t needed) noexcept {
  switch (old) {
    case HealthState::Unknown:
    case HealthState::Suspect:
    case HealthState::Recovering:
      return successes >= needed ? HealthState::Healthy : old;
    // The first success only leads to Recovering, whatever the threshold. With needed at 2, that
    // success counts as 1 and the next one reaches Healthy.
    case HealthState::Unhealthy:
      return HealthState::Recovering;
    case HealthState::Healthy:
    case HealthState::Disabled:
      return old;
  }
  return old;
}

HealthState after_failure(HealthState old, uint32_t failures, uint32_t limit) noexcept {
  switch (old) {
    case HealthState::Unknown:
    case HealthState::Healthy:
    case HealthState::Suspect:
      // With a limit of 3, a Healthy upstream turns Suspect on failures 1 and 2 and Unhealthy on
      // the third in a row.
      return failures >= limit ? HealthState::Unhealthy : HealthState::Suspect;
    case HealthState::Recovering:
      // A single failure while recovering is enough, without regard to the limit.
      return HealthState::Unhealthy;
    case HealthState::Unhealthy:
    case HealthState::Disabled:
      return old;
  }
  return old;
}

}  // namespace

std::string_view to_string(HealthState state) noexcept { return kStateNames[static_cast<std::size_t>(state)]; }

Upstream::Upstream(std::string id_, std::shared_ptr<const core::ProxyChain> chain_, HealthConfig config,
                   std::optional<ProbeTarget> probe)
    : health_config(config), probe_target(std::move(probe)), id(std::move(id_)), chain(std::move(chain_)) {
  health_.state = config.initial_state;
}

HealthState Upstream::health_state() const {
  std::shared_lock lock(health_mutex_);
  return health_.state;
}

HealthStatus Upstream::health() const {
  std::shared_lock lock(health_mutex_);
  return health_;
}

// The flag and the state are read separately, so the answer may be out of date by the time the
// caller uses it.
bool Upstream::is_eligible() const { return is_enabled() && is_eligible_state(health_state()); }

HealthState Upstream::record_success(std::chrono::nanoseconds latency) {
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(health_mutex_);
  health_.consecutive_successes = saturating_increment(health_.consecutive_successes);
  health_.consecutive_failures = 0;
  health_.last_check = now;
  health_.last_success = now;
  health_.last_latency = latency;
  health_.last_error.reset();
  // Runs after the increment, so the count includes this success. The failure run is already 0, so
  // a Suspect upstream needs a full new run of failures to become Unhealthy.
  health_.state = after_success(health_.state, health_.consecutive_successes, health_config.successes_to_healthy);
  return health_.state;
}

HealthState Upstream::record_failure(std::string error) {
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(health_mutex_);
  health_.consecutive_failures = saturating_increment(health_.consecutive_failures);
  health_.consecutive_successes = 0;
  health_.last_check = now;
  health_.last_failure = now;
  health_.last_latency.reset();
  health_.last_error = std::move(error);
  health_.state = after_failure(health_.state, health_.consecutive_failures, health_config.failures_to_unhealthy);
  return health_.state;
}

UpstreamLease::UpstreamLease(UpstreamPtr upstream) : upstream_(std::move(upstream)) {
  upstream_->in_flight.fetch_add(1);
}

// The unit moves along with the pointer, so in_flight is untouched. The source is left null, and
// its destructor gives nothing back.
UpstreamLease::UpstreamLease(UpstreamLease&& other) noexcept
    : upstream_(std::move(other.upstream_)), activated_(other.activated_) {}

UpstreamLease& UpstreamLease::operator=(UpstreamLease&& other) noexcept {
  if (this != &other) {
    // Gives back the unit held so far before the pointer is overwritten; otherwise in_flight would
    // stay one too high.
    release();
    upstream_ = std::move(other.upstream_);
    activated_ = other.activated_;
  }
  return *this;
}

UpstreamLease::~UpstreamLease() { release(); }

UpstreamPtr UpstreamLease::mark_active() {
  if (!upstream_ || activated_) return upstream_;
  upstream_->in_flight.fetch_sub(1);
  upstream_->active.fetch_add(1);
  activated_ = true;
  return upstream_;
}

void UpstreamLease::release() noexcept {
  // After mark_active the unit belongs to active, which the caller lowers, so only the pointer is
  // dropped. Resetting it makes a second release do nothing.
  if (upstream_ && !activated_) upstream_->in_flight.fetch_sub(1);
  upstream_.reset();
}

}  // namespace oxbrow::routing
