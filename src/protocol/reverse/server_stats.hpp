#pragma once

#include <atomic>
#include <cstdint>

namespace oxbrow::protocol::reverse {

// Counters of one reverse-tunnel server, shared with the admin registry. The server changes
// them with atomic increments and decrements; readers load each counter on its own, so a page
// may show counters from slightly different moments.
struct ReverseServerStats {
  std::atomic<std::uint32_t> active_control{0};
  std::atomic<std::uint32_t> active_streams{0};
  std::atomic<std::uint32_t> pending_external{0};
  std::atomic<std::uint32_t> denied_bind{0};
  std::atomic<std::uint32_t> dropped_stream_limit{0};
  std::atomic<std::uint32_t> dropped_pending_limit{0};
};

}  // namespace oxbrow::protocol::reverse
