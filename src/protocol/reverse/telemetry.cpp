/*
 * Names the tunnel phases and records the last error and the time spent per phase. The error text
 * and the times have separate locks, and a write that finds its lock poisoned is dropped silently.
 */
#include "protocol/reverse/telemetry.hpp"

#include <limits>

namespace oxbrow::protocol::reverse {
namespace {

constexpr std::size_t kMaxErrorChars = 256;

// The byte length of the first `count` UTF-8 characters of `text` (all of it when shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only lead bytes are counted and the cut
    // falls between characters: for "éa" and a count of 1 the result is 2.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == count) return i;
    ++chars;
  }
  return text.size();
}

}  // namespace

std::string_view to_string(TunnelState state) noexcept {
  switch (state) {
    case TunnelState::Disconnected: return "Disconnected";
    case TunnelState::Connecting: return "Connecting";
    case TunnelState::Authenticating: return "Authenticating";
    case TunnelState::Ready: return "Ready";
    case TunnelState::Draining: return "Draining";
    case TunnelState::Closed: return "Closed";
  }
  return "Disconnected";
}

void record_error(TunnelTelemetry& telemetry, std::string_view text) {
  const std::size_t kept = prefix_bytes(text, kMaxErrorChars);
  std::string stored(text.substr(0, kept));
  if (kept < text.size()) stored += "\u2026";
  auto guard = telemetry.last_error.lock();
  if (guard.poisoned()) return;
  *guard = std::move(stored);
}

void record_state_time(TunnelTelemetry& telemetry, TunnelState state, std::uint64_t ms) {
  auto guard = telemetry.state_ms.lock();
  if (guard.poisoned()) return;
  // The enum value is the array index, so a new state also needs a new slot in state_ms.
  auto& total = (*guard)[static_cast<std::size_t>(state)];
  // Comparing with the room left avoids the wrap that total + ms could cause; the sum sticks at
  // the maximum.
  total = ms > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + ms;
}

std::uint64_t elapsed_ms(const core::Clock& clock, core::Clock::time_point since) noexcept {
  const auto now = clock.now();
  // A negative difference would become a huge number in the unsigned cast.
  if (now < since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

}  // namespace oxbrow::protocol::reverse
