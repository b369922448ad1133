#pragma once
// The join every reverse tunnel ends with: two streams copied both ways through 8 KiB buffers,
// each read with its own idle limit, each direction half-closing its destination when it ends.
// A direction that breaks (a read error such as a reset, a failed write) ends both streams
// abortively instead, so that a cut transfer reaches each side as a reset; so does a cancelled
// relay. It never fails: only the bytes carried, and how the first stream's direction ended, are
// told.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/stream.hpp"

namespace oxbrow::protocol::reverse {

inline constexpr std::size_t kTunnelBufferSize = 8192;

using IdleLimit = std::optional<core::Clock::duration>;

// No limit for 0 milliseconds.
IdleLimit idle_limit_from_ms(std::uint64_t ms) noexcept;

struct TunnelTraffic {
  std::uint64_t from_first = 0;   // read from the first stream and written to the second
  std::uint64_t from_second = 0;  // the other way
  bool first_went_idle = false;   // the first stream's direction ended at the idle limit, not at its end
  bool second_ended_first = false;  // the second stream's direction ended while the first's still ran
};

// Runs both directions in the calling task, which must be on a one-thread executor or a strand.
// `clock` outlives the call.
boost::asio::awaitable<TunnelTraffic> relay_bidirectional(core::BoxedStream first, core::BoxedStream second, IdleLimit idle,
                                                 const core::Clock& clock = core::steady_clock());

}  // namespace oxbrow::protocol::reverse
