#pragma once
// Counters of one service's Shadowsocks servers (TCP and UDP sides). Writers use relaxed atomic
// adds; the metrics rendering only loads them. Levels go up and down, the other words only grow.

#include <atomic>
#include <cstdint>
#include <type_traits>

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

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::is_standard_layout_v<ShadowsocksStats>);
static_assert(sizeof(ShadowsocksStats) == 14 * sizeof(std::uint64_t));

}  // namespace oxbrow::protocol::shadowsocks
