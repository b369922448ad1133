#pragma once
// Gauges of the UDP counter block go down with a compare-and-swap that stops at zero, so a
// late or doubled decrement can never wrap them.

#include "udp/stats.hpp"

namespace oxbrow::udp {

inline void saturating_decrement(udp::UdpRelayStats::Word& gauge) noexcept {
  uint64_t value = gauge.load(std::memory_order_relaxed);
  while (value > 0 && !gauge.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace oxbrow::udp
