#pragma once
// Where the reverse servers keep tunnel ends (control connections, channels) until an external
// client takes one. A connection kept idle learns of its peer's end only by looking at its
// socket, so the pool watches the socket of every end it holds: one whose client closes or
// resets while it waits leaves at once and gives its room back, rather than holding a
// descriptor and a place until an external client happens by.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/intrusive/list.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/async/channel.hpp"
#include "core/async/semaphore.hpp"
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

// Watches a set of sockets for their end alone: a peer's end of its side or a reset, never its
// data, so that a waiting connection whose target speaks first wakes nobody. One wake-up per
// batch of ends, whatever the number of sockets watched.
class EndWatch {
 public:
  explicit EndWatch(const boost::asio::any_io_executor& executor);
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;

  // Reports the end of `socket` with `key`, even an end that came before. False when it cannot
  // watch (out of memory or descriptors): the socket is then looked at when it is taken.
  bool add(int socket, void* key) noexcept;
  void remove(int socket) noexcept;
  // Hands `ended` the key of each socket that has ended since the last call, without waiting.
  template <class Ended>
  void collect(Ended ended) {
    void* keys[kBatch];
    std::size_t got;
    do {
      got = collect_batch(keys);
      for (std::size_t i = 0; i < got; ++i) ended(keys[i]);
    } while (got == kBatch);
  }
  // Returns once an end may be there to collect; false when cancelled.
  boost::asio::awaitable<bool> wait();

 private:
  static constexpr std::size_t kBatch = 64;
  std::size_t collect_batch(void* (&keys)[kBatch]) noexcept;
  std::optional<boost::asio::posix::stream_descriptor> ends_;
};

// The stream a pooled entry waits on; entry types of their own add an overload found by ADL.
inline core::BoxedStream& tunnel_stream(core::BoxedStream& stream) noexcept { return stream; }

// How an entry's stay in the pool ended.
enum class Held {
  Taken,    // an external client has it
  Ended,    // its client ended its side or reset while it waited; dropped
  Stopped,  // the stop token fired; dropped
};

enum class Arrival { Arrived, Closed, Stopped };

// Oldest first. Every user runs on the pool's executor, so taking an entry never races its
// watch. Copies are handles on the same pool; `watch_ends` must run for ends to be seen while
// entries wait.
template <class Entry>
class WaitingPool {
 public:
  WaitingPool(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : state_(std::make_shared<State>(executor, capacity)) {}

  // Room for one entry, now or never.
  std::optional<core::async::Permit> try_reserve() const {
    if (state_->closed) return std::nullopt;
    return state_->room.try_acquire();
  }
  // Room for one entry, waiting for it in turn.
  boost::asio::awaitable<core::async::Permit> reserve() const { return state_->room.acquire(); }

  // Keeps `entry` in the pool, in the room reserved for it, until an external client takes it,
  // its client has gone (an end of its side counts: what it left unread was meant for nobody),
  // or `stop` fires.
  boost::asio::awaitable<Held> hold(Entry entry, core::async::Permit room, core::async::CancellationToken stop) {
    Waiter waiter(std::move(entry), std::move(room), stop.child_token(), state_);
    if (auto* socket = tunnel_stream(waiter.entry).base_socket()) {
      if (state_->ends.add(socket->native_handle(), &waiter)) waiter.watched = socket->native_handle();
    }
    state_->waiting.push_back(waiter);
    (void)state_->arrivals.try_send(true);
    co_await waiter.released.wait_quietly();
    if (waiter.taken) co_return Held::Taken;
    co_return waiter.ended ? Held::Ended : Held::Stopped;
  }

  // The oldest entry whose client is still there.
  std::optional<Entry> try_take() {
    collect_ends();
    for (auto next = state_->waiting.begin(); next != state_->waiting.end();) {
      Waiter& waiter = *next++;
      if (waiter.ended) continue;
      // Nothing else would let go of an unwatched end found gone.
      if (waiter.watched < 0 && peer_progress(tunnel_stream(waiter.entry)) != PeerProgress::Sending) {
        end(waiter);
        continue;
      }
      waiter.unwatch();
      state_->waiting.erase(state_->waiting.iterator_to(waiter));
      waiter.taken = true;
      waiter.room.release();
      waiter.released.cancel();
      return std::move(waiter.entry);
    }
    return std::nullopt;
  }

  // Waits until an entry may have come; Closed once the pool is closed.
  boost::asio::awaitable<Arrival> arrival(core::async::CancellationToken stop) {
    auto rung = co_await core::async::run_until_cancelled(stop, state_->arrivals.receive());
    if (!rung) co_return Arrival::Stopped;
    co_return *rung ? Arrival::Arrived : Arrival::Closed;
  }

  // Lets go of each entry whose client ends while it waits, until `stop` fires.
  boost::asio::awaitable<void> watch_ends(core::async::CancellationToken stop) {
    for (;;) {
      collect_ends();
      auto woken = co_await core::async::run_until_cancelled(stop, state_->ends.wait());
      if (!woken || !*woken) co_return;
    }
  }

  // Refuses new room and wakes a waiting taker; entries already held stay until they end.
  void close() {
    state_->closed = true;
    state_->arrivals.close();
  }

 private:
  struct State;
  using Hook = boost::intrusive::list_base_hook<>;

  struct Waiter : Hook {
    Waiter(Entry e, core::async::Permit r, core::async::CancellationToken t, std::shared_ptr<State> s)
        : entry(std::move(e)), room(std::move(r)), released(std::move(t)), state(std::move(s)) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
      unwatch();
      if (Hook::is_linked()) state->waiting.erase(state->waiting.iterator_to(*this));
    }
    void unwatch() noexcept {
      if (watched >= 0) state->ends.remove(watched);
      watched = -1;
    }

    Entry entry;
    core::async::Permit room;
    // Cancelled when the entry is taken, its client ends or the stop token fires.
    core::async::CancellationToken released;
    std::shared_ptr<State> state;
    int watched = -1;  // the socket whose end is watched
    bool taken = false;
    bool ended = false;
  };

  struct State {
    State(const boost::asio::any_io_executor& executor, std::size_t capacity)
        : room(capacity == 0 ? 1 : capacity), ends(executor) {}
    core::async::Semaphore room;
    boost::intrusive::list<Waiter> waiting;
    EndWatch ends;
    // Rung on each arrival; a taker that finds nothing waits for the next ring.
    core::async::Channel<bool> arrivals{1};
    bool closed = false;
  };

  static void end(Waiter& waiter) {
    waiter.ended = true;
    waiter.released.cancel();
  }

  void collect_ends() {
    state_->ends.collect([](void* key) { end(*static_cast<Waiter*>(key)); });
  }

  std::shared_ptr<State> state_;
};

}  // namespace oxbrow::protocol::reverse
