#pragma once
// Process-wide counters of the HTTP/2 CONNECT client. The client's pool, streams and write half
// increase them; the metrics rendering only loads them. Nothing ever resets them.

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace oxbrow::protocol::http {

struct H2ConnectStats {
  using Word = std::atomic<std::uint64_t>;

  Word connections_opened;
  Word connections_closed;
  Word streams_opened;
  Word streams_closed;
  Word goaway_received;
  Word handshake_failures;
  Word auth_failures;
  Word flow_control_stalls;
  Word pool_exhausted;
  Word bytes_relayed;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::is_standard_layout_v<H2ConnectStats>);
static_assert(sizeof(H2ConnectStats) == 10 * sizeof(std::uint64_t));

// The one block of the process, created zeroed by whichever of the client and the metrics
// rendering asks first, and kept until the process exits.
inline H2ConnectStats& h2_connect_stats() noexcept {
  static H2ConnectStats stats;
  return stats;
}

}  // namespace oxbrow::protocol::http
