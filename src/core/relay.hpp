#pragma once
// The two-way relay between a client stream and a server stream: each direction is copied on
// its own until the exchange is over, in a task of its own, or on readiness callbacks when
// both ends are plain TCP sockets and the kernel splices the bytes.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"

namespace oxbrow::core {

enum class RelayDirection : std::uint8_t {
  Upstream,    // client to server
  Downstream,  // server to client
};
std::string_view debug_name(RelayDirection direction) noexcept;

enum class RelayOutcome : std::uint8_t {
  ClientClosed,  // the upstream copy ended cleanly first
  ServerClosed,  // the downstream copy ended cleanly first
  Error,
};
std::string_view debug_name(RelayOutcome outcome) noexcept;

struct RelayResult {
  RelayOutcome outcome = RelayOutcome::Error;
  std::uint64_t upstream_bytes = 0;
  std::uint64_t downstream_bytes = 0;
};

// Relays until both directions are over, the other direction has moved nothing for one second
// of `clock` after the first ended cleanly, or any failure (folded into Error and logged at debug).
// A failure, or the second of silence, ends both streams abortively (StreamImpl::abort), so that
// each side learns the exchange was cut; otherwise they close after their clean ends. Both
// directions run on the calling coroutine's executor, which must serialise them (a strand or a
// one-thread context), as the two directions share each stream. `clock` outlives the call.
net::awaitable<RelayResult> relay_streams(BoxedStream client, BoxedStream server,
                                          const Clock& clock = steady_clock());

// Copies `from` into `to` through one 64 KiB buffer until end of stream, then shuts the write
// half of `to`. The buffer is taken once `from` has bytes to give and let go whenever it runs
// dry, when both streams give back what they emptied too; buffers go back to the thread's
// BufferPool, which hands them out again. Once reads come in bulk the buffer is replaced by the
// larger one either stream asks for (`bulk_buffer_size`). `counter` grows by each chunk once it
// is completely written; `moved` holds the bytes written so far, partial writes included,
// stored relaxed as they go.
using CopyResult = Result<void, IoError>;
net::awaitable<CopyResult> copy_one_direction(BoxedStream& from, BoxedStream& to, std::atomic<std::uint64_t>& counter,
                                              std::atomic<std::uint64_t>& moved);

}  // namespace oxbrow::core
