#pragma once
// Counters of one service's UDP relay. The relay, its flows and the standalone Shadowsocks UDP
// server increase them with relaxed atomic adds; the metrics rendering only loads them. Levels
// (the *_active words) go up and down, every other word only grows.

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace oxbrow::udp {

struct UdpRelayStats {
  using Word = std::atomic<std::uint64_t>;

  Word associations_active;
  Word associations_total;
  Word association_failures;
  Word association_timeouts;
  Word packets_up;
  Word packets_down;
  Word bytes_up;
  Word bytes_down;
  Word dropped_packets;
  Word dropped_encode_errors;
  Word dropped_send_errors;
  Word dropped_response_channel_full;
  Word target_flows_active;
  Word target_flows_total;
  Word decode_errors;
  Word upstream_associations_total;
  Word upstream_associations_active;
  Word upstream_packets_up;
  Word upstream_packets_down;
  Word upstream_bytes_up;
  Word upstream_bytes_down;
  Word upstream_failures;
  // Unsupported upstreams are counted as dropped packets; this word keeps the 32-word layout and
  // is not rendered.
  Word unsupported_upstream;
  Word standalone_flows_active;
  Word standalone_flows_total;
  Word standalone_packets_in;
  Word standalone_packets_out;
  Word standalone_bytes_in;
  Word standalone_bytes_out;
  Word standalone_malformed;
  Word standalone_rejected;
  Word standalone_flow_reaps;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::is_standard_layout_v<UdpRelayStats>);
static_assert(sizeof(UdpRelayStats) == 32 * sizeof(std::uint64_t));

}  // namespace oxbrow::udp
