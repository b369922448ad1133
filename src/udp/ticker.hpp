#pragma once
// A periodic tick on core::Clock: the first at once, each next one a full period after the
// previous one ran, however late that was, so missed ticks never come in a burst.

#include <algorithm>
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"

namespace oxbrow::udp {

// Calls `on_tick(now)` on every tick until it returns false. A zero period is taken as one
// millisecond, so a zero timeout cannot spin.
template <class OnTick>
boost::asio::awaitable<void> tick_every(const core::Clock& clock, core::Clock::duration period, OnTick on_tick) {
  period = std::max(period, core::Clock::duration(std::chrono::milliseconds(1)));
  auto next = clock.now();
  for (;;) {
    co_await clock.sleep_until(next);
    if (!on_tick(clock.now())) co_return;
    next = clock.now() + period;
  }
}

}  // namespace oxbrow::udp
