#pragma once
// Gauges go down with a compare-and-swap that stops at zero, so a late or doubled decrement can
// never wrap them.

#include <atomic>
#include <cstdint>

namespace oxbrow::core {

inline void saturating_decrement(std::atomic<std::uint64_t>& gauge) noexcept {
  std::uint64_t value = gauge.load();
  while (value > 0 && !gauge.compare_exchange_weak(value, value - 1)) {
  }
}

}  // namespace oxbrow::core
