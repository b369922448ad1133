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

// Relays until both directions are over, or a failure, or the other direction has moved nothing
// for one second of `clock` after the first ended cleanly (failures are folded into Error and
// logged at debug). That second starts once the side the first direction wrote to has taken what
// was queued for it (BoxedStream::untaken_bytes), within 30 seconds. Each side is reset
// (StreamImpl::abort) exactly when the data meant for it was cut short: the destination of a
// direction that failed or was cut, both sides when the relay is cancelled or a direction fails
// while the other's source has not ended. A side whose incoming direction ended cleanly closes
// normally, once it has taken its data (within the same 30 seconds); until then the direction cut
// from it reads and drops what it still sends. Both directions run on the calling coroutine's
// executor, which must serialise them (a strand or a one-thread context), as the two directions
// share each stream. `clock` outlives the call.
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
