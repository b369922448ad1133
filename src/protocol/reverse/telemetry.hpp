#pragma once
// The phases of a control connection and the telemetry block that every reverse server and
// client of one service shares.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/poison_mutex.hpp"

namespace oxbrow::protocol::reverse {

enum class TunnelState : std::uint8_t { Disconnected, Connecting, Authenticating, Ready, Draining, Closed };
std::string_view to_string(TunnelState state) noexcept;

struct TunnelTelemetry {
  core::PoisonMutex<std::optional<std::string>> last_error{std::nullopt};
  std::atomic<std::uint64_t> ready_connections{0};
  std::atomic<std::uint64_t> ready_total{0};
  std::atomic<std::uint64_t> rejected_total{0};
  std::atomic<std::uint64_t> session_failures_total{0};
  std::atomic<std::uint64_t> auth_failures_total{0};
  std::atomic<std::uint64_t> streams_started_total{0};
  std::atomic<std::uint64_t> streams_finished_total{0};
  core::PoisonMutex<std::array<std::uint64_t, 6>> state_ms{{}};
  // Kept for the block's readers; reverse tunnels never change these four.
  std::atomic<std::uint64_t> shutdowns_total{0};
  std::atomic<std::uint64_t> shutdown_ms_total{0};
  std::atomic<std::uint64_t> drained_streams_total{0};
  std::atomic<std::uint64_t> forced_closes_total{0};
};

// Keeps the first 256 characters of `text` (with "…" after a longer one) as the last error.
void record_error(TunnelTelemetry& telemetry, std::string_view text);
void record_state_time(TunnelTelemetry& telemetry, TunnelState state, std::uint64_t ms);
// Whole milliseconds since `since`, 0 when the clock reads earlier.
std::uint64_t elapsed_ms(const core::Clock& clock, core::Clock::time_point since) noexcept;

}  // namespace oxbrow::protocol::reverse
