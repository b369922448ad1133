#pragma once
// Counters of one service's Shadowsocks servers (TCP and UDP sides). Writers use relaxed atomic
// adds; the metrics rendering only loads them. Levels go up and down, the other words only grow.

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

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

// Lowers a level by one, never below zero, against concurrent changes.
inline void lower_to_zero(ShadowsocksStats::Word& level) noexcept {
  std::uint64_t value = level.load();
  while (value != 0 && !level.compare_exchange_weak(value, value - 1)) {
  }
}

// The two levels one accepted session raises, sessions_active and active_flows, held by the
// session's stream: they fall again when the connection ends, however it ends.
class SessionLevels {
 public:
  SessionLevels() noexcept = default;
  explicit SessionLevels(std::shared_ptr<ShadowsocksStats> stats) noexcept : stats_(std::move(stats)) {
    add_one(stats_.get(), &ShadowsocksStats::sessions_active);
    add_one(stats_.get(), &ShadowsocksStats::active_flows);
  }
  SessionLevels(SessionLevels&& other) noexcept = default;
  SessionLevels& operator=(SessionLevels&& other) noexcept {
    if (this != &other) {
      lower();
      stats_ = std::move(other.stats_);
    }
    return *this;
  }
  ~SessionLevels() { lower(); }

 private:
  void lower() noexcept {
    if (!stats_) return;
    lower_to_zero(stats_->sessions_active);
    lower_to_zero(stats_->active_flows);
    stats_.reset();
  }

  std::shared_ptr<ShadowsocksStats> stats_;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::is_standard_layout_v<ShadowsocksStats>);
static_assert(sizeof(ShadowsocksStats) == 14 * sizeof(std::uint64_t));

}  // namespace oxbrow::protocol::shadowsocks
