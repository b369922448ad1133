#pragma once
// What the reverse servers check before they pair two waiting connections: a connection kept
// idle in a queue learns of its peer's end only by looking at its socket.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/async/channel.hpp"
#include "core/async/until_cancelled.hpp"
#include "core/stream.hpp"

namespace oxbrow::protocol::reverse {

// How far the peer of a waiting connection has got, read from the kernel socket underneath
// without taking a byte. A stream with no socket underneath counts as Sending.
enum class PeerProgress {
  Sending,   // has not ended its side of the stream
  Finished,  // has ended its side; bytes it sent before are still unread
  Gone,      // reset the connection, or ended it leaving nothing to read
};

PeerProgress peer_progress(core::BoxedStream& stream) noexcept;

// The oldest queued tunnel end (a control connection, a channel) whose far side still sends,
// `spare` first. One that ended its side before an external client came has expired (its idle
// limit) and what it left unread was meant for nobody: it goes to `drop`, and the next is taken.
// None once `stop` fires; an empty entry once the pool is closed.
template <class Entry, class StreamOf, class Drop>
boost::asio::awaitable<std::optional<std::optional<Entry>>> next_open_entry(core::async::Channel<Entry>& pool,
                                                                            std::optional<Entry>& spare,
                                                                            const core::async::CancellationToken& stop,
                                                                            StreamOf stream_of, Drop drop) {
  std::optional<Entry> entry = std::exchange(spare, std::nullopt);
  for (;;) {
    if (!entry) {
      auto received = co_await core::async::run_until_cancelled(stop, pool.receive());
      if (!received) co_return std::nullopt;
      if (!*received) co_return std::optional<Entry>();
      entry = std::move(**received);
    }
    if (peer_progress(stream_of(*entry)) == PeerProgress::Sending) co_return std::move(entry);
    drop(std::move(*entry));
    entry.reset();
  }
}

}  // namespace oxbrow::protocol::reverse
