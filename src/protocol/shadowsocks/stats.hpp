#pragma once
// Counters of one service's Shadowsocks servers (TCP and UDP sides). Writers use relaxed atomic
// adds; the metrics rendering only loads them. Levels go up and down, the other words only grow.

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/gauge.hpp"

namespace oxbrow::protocol::shadowsocks {

struct ShadowsocksStats {
  using Word = std::atomic<std::uint64_t>;

  Word sessions_active;
  Word sessions_total;
  Word upstream_sessions_total;
  Word decrypt_failures;
  Word frame_parse_failures;
  Word unsupported_method_rejects;
  Word active_flows;
  Word udp_packets_in;
  Word udp_packets_out;
  Word udp_bytes_in;
  Word udp_bytes_out;
  Word udp_decrypt_failures;
  Word udp_unsupported_method_rejects;
  Word udp_active_flows;
};

// Adds one to a counter of a block that may be absent (callers outside a service have none).
inline void add_one(ShadowsocksStats* stats, ShadowsocksStats::Word ShadowsocksStats::*word) noexcept {
  if (stats) (stats->*word).fetch_add(1, std::memory_order_relaxed);
}

// The levels a live stream holds up, each lowered by one (never below zero) when the stream
// goes, however its connection ends: active_flows for every stream, and sessions_active too for
// a session this side accepted.
class StreamLevels {
 public:
  enum class Role : std::uint8_t { AcceptedSession, UpstreamFlow };

  StreamLevels() noexcept = default;
  StreamLevels(std::shared_ptr<ShadowsocksStats> stats, Role role) noexcept : stats_(std::move(stats)), role_(role) {
    if (role_ == Role::AcceptedSession) add_one(stats_.get(), &ShadowsocksStats::sessions_active);
    add_one(stats_.get(), &ShadowsocksStats::active_flows);
  }
  StreamLevels(StreamLevels&& other) noexcept = default;
  StreamLevels& operator=(StreamLevels&& other) noexcept {
    if (this != &other) {
      lower();
      stats_ = std::move(other.stats_);
      role_ = other.role_;
    }
    return *this;
  }
  ~StreamLevels() { lower(); }

 private:
  void lower() noexcept {
    if (!stats_) return;
    if (role_ == Role::AcceptedSession) core::saturating_decrement(stats_->sessions_active);
    core::saturating_decrement(stats_->active_flows);
    stats_.reset();
  }

  std::shared_ptr<ShadowsocksStats> stats_;
  Role role_ = Role::UpstreamFlow;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::is_standard_layout_v<ShadowsocksStats>);
static_assert(sizeof(ShadowsocksStats) == 14 * sizeof(std::uint64_t));

}  // namespace oxbrow::protocol::shadowsocks
