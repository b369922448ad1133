#include "core/relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/buffer_pool.hpp"
#include "core/log.hpp"
#include "core/splice_pipe.hpp"

namespace oxbrow::core {
namespace {

constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::chrono::seconds kDrainWindow{1};
// How long, from a clean end of a direction, its destination is given to take what was queued
// for it before the other direction's drain window starts, and before the side is closed. Past
// it the side still closes normally: the kernel goes on delivering an orphaned socket's queue.
constexpr std::chrono::seconds kTailBound{30};
// How often the queue to such a destination is looked at: no event reports it empty.
constexpr std::chrono::milliseconds kTailPoll{50};
// Spliced chunks moved back to back before the direction lets the other work of its thread run:
// a stream that never meets an empty socket would otherwise hold the thread.
constexpr int kChunksBeforeYield = 16;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr const char* kTarget = "oxbrow_core::relay";

// A peer already gone when its write half is shut is not a failure of the relay.
bool is_gone_peer(const error_code& ec) {
  return ec == net::error::connection_reset || ec == net::error::broken_pipe;
}

IoError write_zero() { return IoError::custom("write zero byte into writer"); }

net::awaitable<CopyResult> shutdown_write(BoxedStream& to) {
  auto [ec] = co_await to.async_shutdown(kTuple);
  if (ec && !is_gone_peer(ec)) co_return unexpected(IoError::from_error_code(ec));
  co_return CopyResult{};
}

// What the relay and one direction tell each other: set by the direction when its source has
// ended (the rest is the shutdown of its destination); set by the relay once the destination was
// cut, after which the direction only reads its source and drops what it reads, so that the
// source, whose own data was whole, is not reset for bytes it sent after the cut.
struct DirectionFlags {
  bool source_ended = false;
  bool discard = false;
};

struct TaskReport {
  RelayDirection direction = RelayDirection::Upstream;
  // Set when the task itself failed (aborted, or ended by an exception): its text.
  std::optional<std::string> task_failure;
  // Set when the copy failed: the I/O error's text.
  std::optional<std::string> copy_error;
};

// What the relay waits for: a copy task's end, or (no report) the end of a wait on the clock.
struct RelayEvent {
  std::optional<TaskReport> report;
  // Which wait a tick ends: one that ended as a report was taken can still have been queued.
  std::uint64_t wait = 0;
};
// Room for every event one relay can have queued: two reports and the ticks of waits that ended
// as a report was taken.
constexpr std::size_t kEventRoom = 8;
using EventChannel = net::experimental::channel<void(error_code, RelayEvent)>;

struct RelayState;

// One direction between two plain TCP sockets: the kernel moves the bytes through a pipe, never
// through user space, and readiness waits replace the reads and writes. It runs on readiness
// callbacks rather than a coroutine of its own, so an idle direction holds one pending wait and
// nothing else. The pipe is borrowed from the thread's pool while bytes move and handed back,
// empty, whenever the source has nothing to give; an enlarged pipe stays with its bulk stream.
class SplicedDirection {
 public:
  SplicedDirection(RelayDirection direction, BoxedStream& from, BoxedStream& to, std::atomic<std::uint64_t>& counter,
                   std::atomic<std::uint64_t>& moved, DirectionFlags& flags)
      : direction_(direction), from_(from), to_(to), counter_(counter), moved_(moved), flags_(flags) {}
  SplicedDirection(const SplicedDirection&) = delete;
  SplicedDirection& operator=(const SplicedDirection&) = delete;

  void start(const std::shared_ptr<RelayState>& state);

 private:
  // Moves bytes until a socket has to be waited for, the stream ends or fails, or a run of
  // chunks has gone by (then the thread's other work runs first).
  void pump(const std::shared_ptr<RelayState>& state);
  // Fills the empty pipe from the source; false when the direction waits or has ended.
  bool fill(const std::shared_ptr<RelayState>& state);
  // Empties the pipe into the destination; false when the direction waits or has ended.
  bool drain(const std::shared_ptr<RelayState>& state);
  // After a cut: reads the source and drops what it reads, until it would wait or has ended.
  void discard(const std::shared_ptr<RelayState>& state);
  void wait(const std::shared_ptr<RelayState>& state, net::ip::tcp::socket& socket, net::socket_base::wait_type what);
  void end_of_stream(const std::shared_ptr<RelayState>& state);
  void finish(const std::shared_ptr<RelayState>& state, CopyResult result);
  void fail(const std::shared_ptr<RelayState>& state, int error) {
    finish(state, unexpected(IoError::from_errno(error)));
  }

  RelayDirection direction_;
  BoxedStream& from_;
  BoxedStream& to_;
  std::atomic<std::uint64_t>& counter_;
  std::atomic<std::uint64_t>& moved_;
  DirectionFlags& flags_;
  std::optional<SplicePipe> pipe_;
  std::size_t chunk_ = 0;  // bytes of the chunk in the pipe
  std::size_t left_ = 0;   // of which still to be written
  bool waited_for_source_ = true;  // since the last chunk was spliced in
};

// Progress is written by its direction alone and read on the same thread by the drain window:
// a plain add, no read-modify-write.
void add_moved(std::atomic<std::uint64_t>& moved, std::uint64_t n) noexcept {
  moved.store(moved.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Everything the directions and the drain timer touch; shared with them so that one outliving
// an early return of the relay never sees freed memory. All of it runs on the relay's executor.
struct RelayState {
  RelayState(const net::any_io_executor& ex, BoxedStream c, BoxedStream s, const Clock& clk)
      : client(std::move(c)), server(std::move(s)), events(ex, kEventRoom), clock(clk) {}
  BoxedStream client;
  BoxedStream server;
  std::atomic<std::uint64_t> upstream{0};
  std::atomic<std::uint64_t> downstream{0};
  // Bytes written so far by each direction, partial writes included: the drain window's measure
  // of progress, so that a direction that still moves is never cut.
  std::array<std::atomic<std::uint64_t>, 2> moved{0, 0};
  std::array<DirectionFlags, 2> flags;
  SplicedDirection spliced_up{RelayDirection::Upstream, client, server, upstream, moved[0], flags[0]};
  SplicedDirection spliced_down{RelayDirection::Downstream, server, client, downstream, moved[1], flags[1]};
  std::array<net::cancellation_signal, 2> abort_signals;
  std::array<bool, 2> abort_requested{false, false};
  std::array<bool, 2> finished{false, false};
  // Per side (client, then server): ended abortively, because the data meant for it was cut.
  std::array<bool, 2> side_cut{false, false};
  // The open window's: one of its own per window, since a wait cancelled by the last still
  // clears its slot when its completion runs, which may be after the next was armed.
  std::shared_ptr<net::cancellation_signal> window_signal;
  std::uint64_t window_count = 0;
  EventChannel events;
  const Clock& clock;

  // The side a direction writes to, and its index in side_cut.
  BoxedStream& destination(RelayDirection d) { return d == RelayDirection::Upstream ? server : client; }
  static std::size_t destination_side(RelayDirection d) { return d == RelayDirection::Upstream ? 1 : 0; }
  DirectionFlags& flags_of(RelayDirection d) { return flags[static_cast<std::size_t>(d)]; }

  void abort(RelayDirection d) {
    const auto i = static_cast<std::size_t>(d);
    if (abort_requested[i] || finished[i]) return;
    abort_requested[i] = true;
    abort_signals[i].emit(net::cancellation_type::terminal);
  }
  // The data a direction carried did not all arrive: its destination ends abortively (a TCP
  // reset, RST_STREAM), so that it does not take what it got for all there was. The direction
  // itself goes on reading its source only to drop it, until the relay is over.
  void cut(RelayDirection d) {
    flags_of(d).discard = true;
    const std::size_t side = destination_side(d);
    if (side_cut[side]) return;
    side_cut[side] = true;
    destination(d).abort();
  }
  // Both directions were cut (the relay was cancelled, or a direction failed before the other
  // had its source's end): both sides end abortively.
  void cut_both() {
    abort(RelayDirection::Upstream);
    abort(RelayDirection::Downstream);
    cut(RelayDirection::Upstream);
    cut(RelayDirection::Downstream);
  }
  // Leaving the relay: a side not cut closes normally, after its layer's own end was sent by the
  // direction that ended into it. Closing as well as cancelling: a stream whose operations ignore
  // cancellation, and a spliced direction's wait, still end once the stream is closed, so every
  // task finishes.
  void stop_all() {
    abort(RelayDirection::Upstream);
    abort(RelayDirection::Downstream);
    close_side(client, side_cut[0]);
    close_side(server, side_cut[1]);
  }
  static void close_side(BoxedStream& side, bool was_cut) {
    if (was_cut) return side.abort();
    // Bytes left unread at the close would make the kernel reset the connection, and a reset
    // can throw away what the peer's queue still held; the peer's data was dropped anyway.
    if (net::ip::tcp::socket* socket = side.base_socket(); socket != nullptr && socket->is_open()) {
      while (::recv(socket->native_handle(), nullptr, 1 << 20, MSG_TRUNC | MSG_DONTWAIT) > 0) {
      }
    }
    side.close();
  }
  void close_window() {
    if (window_signal) window_signal->emit(net::cancellation_type::terminal);
  }
};

// A window: a wait on the clock bound to the relay's window signal, whose end is one more
// event, a tick. Closing the window cancels the wait, which then adds nothing. Given a
// direction's progress, the window ends only once that direction has moved nothing for a whole
// window: the wait reads the progress when it ends and waits again while it grew, so the copy
// itself never reads the clock.
void wait_window(const std::shared_ptr<RelayState>& state, std::shared_ptr<net::cancellation_signal> signal,
                 Clock::duration window, const std::atomic<std::uint64_t>* progress, std::uint64_t id) {
  const std::uint64_t seen = progress ? progress->load(std::memory_order_relaxed) : 0;
  net::cancellation_slot slot = signal->slot();
  state->clock.wait_until(
      state->events.get_executor(), deadline_after(state->clock, window),
      net::bind_cancellation_slot(slot, [state, signal = std::move(signal), window, progress, seen, id](error_code ec) mutable {
        if (ec) return;
        if (progress && progress->load(std::memory_order_relaxed) != seen) {
          wait_window(state, std::move(signal), window, progress, id);
          return;
        }
        state->events.try_send(error_code{}, RelayEvent{std::nullopt, id});
      }));
}

std::uint64_t open_window(const std::shared_ptr<RelayState>& state, Clock::duration window,
                          const std::atomic<std::uint64_t>* progress = nullptr) {
  const std::uint64_t id = ++state->window_count;
  state->window_signal = std::make_shared<net::cancellation_signal>();
  wait_window(state, state->window_signal, window, progress, id);
  return id;
}

net::awaitable<CopyResult> copy_direction(BoxedStream& from, BoxedStream& to, std::atomic<std::uint64_t>& counter,
                                          std::atomic<std::uint64_t>& moved, DirectionFlags& flags) {
  std::size_t size = kChunkSize;
  std::unique_ptr<uint8_t[]> buffer;
  const std::size_t bulk = std::max(from.bulk_buffer_size(), to.bulk_buffer_size());
  for (;;) {
    if (!buffer) {
      // An idle direction holds no buffer, and its streams give back what they emptied: the
      // buffer is taken once the source has a byte, its end or an error to give, from the
      // thread's pool. It is never zeroed, since reads only hand out what they fill.
      from.release_buffers();
      to.release_buffers();
      auto [wait_ec] = co_await from.async_wait_readable(kTuple);
      if (wait_ec) co_return unexpected(IoError::from_error_code(wait_ec));
      buffer = BufferPool::this_thread().take(size);
    }
    auto [read_ec, n] = co_await from.async_read_some(net::buffer(buffer.get(), size), kTuple);
    if (read_ec == net::error::eof) {
      flags.source_ended = true;
      if (flags.discard) co_return CopyResult{};
      co_return co_await shutdown_write(to);
    }
    if (read_ec) co_return unexpected(IoError::from_error_code(read_ec));
    std::size_t written = 0;
    while (written < n && !flags.discard) {
      auto [write_ec, m] = co_await to.async_write_some(net::buffer(buffer.get() + written, n - written), kTuple);
      // A write that the destination's cut ended: the source is read on, its bytes dropped.
      if (flags.discard) break;
      if (write_ec) co_return unexpected(IoError::from_error_code(write_ec));
      if (m == 0) co_return unexpected(write_zero());
      written += m;
      add_moved(moved, m);
    }
    if (written == n) counter.fetch_add(n, std::memory_order_seq_cst);
    if (!from.readable_now()) {
      // The source ran dry: the buffer goes back until it has more.
      BufferPool::this_thread().give_back(std::move(buffer), size);
    } else if (n > size / 2 && bulk > size) {
      // A read that brought more than half the buffer means a bulk stream: where a side asks
      // for a larger buffer, it moves the rest. A quiet tunnel keeps the small one.
      BufferPool::this_thread().give_back(std::move(buffer), size);
      size = bulk;
      buffer = BufferPool::this_thread().take(size);
    }
  }
}

net::awaitable<CopyResult> run_copy(std::shared_ptr<RelayState> state, RelayDirection direction) {
  // An abort ends the pending operation with an error code, never with an exception.
  co_await net::this_coro::throw_if_cancelled(false);
  const bool up = direction == RelayDirection::Upstream;
  BoxedStream& from = up ? state->client : state->server;
  BoxedStream& to = up ? state->server : state->client;
  std::atomic<std::uint64_t>& counter = up ? state->upstream : state->downstream;
  const auto i = static_cast<std::size_t>(direction);
  co_return co_await copy_direction(from, to, counter, state->moved[i], state->flags[i]);
}

std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "task panicked";
  }
}

// A direction's end, as the relay hears of it.
void report_end(RelayState& state, RelayDirection direction, const std::exception_ptr& failure,
                const CopyResult& copied) {
  const auto i = static_cast<std::size_t>(direction);
  state.finished[i] = true;
  TaskReport report{direction, std::nullopt, std::nullopt};
  if (!copied) report.copy_error = copied.error().to_string();
  if (state.abort_requested[i] && (failure || report.copy_error)) {
    // An aborted copy ends with the abort's own error; what failed is the task.
    report.task_failure = "task was cancelled";
    report.copy_error.reset();
  } else if (failure) {
    report.task_failure = exception_text(failure);
  }
  state.events.try_send(error_code{}, RelayEvent{std::move(report)});
}

void spawn_copy(const net::any_io_executor& ex, const std::shared_ptr<RelayState>& state, RelayDirection direction) {
  const auto i = static_cast<std::size_t>(direction);
  net::co_spawn(ex, run_copy(state, direction),
                net::bind_cancellation_slot(state->abort_signals[i].slot(),
                                            [state, direction](std::exception_ptr failure, CopyResult copied) {
                                              report_end(*state, direction, failure, copied);
                                            }));
}

// Asio knows whether the descriptor is already non-blocking (its own reads, writes and connect
// set it), so the ioctl is made only when it is not.
error_code make_non_blocking(net::ip::tcp::socket& socket) {
  error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  return ec;
}

void SplicedDirection::start(const std::shared_ptr<RelayState>& state) {
  error_code ec = make_non_blocking(*from_.tcp_socket());
  if (!ec) ec = make_non_blocking(*to_.tcp_socket());
  if (ec) return finish(state, unexpected(IoError::from_error_code(ec)));
  pump(state);
}

void SplicedDirection::pump(const std::shared_ptr<RelayState>& state) {
  if (flags_.discard) return discard(state);
  for (int chunk = 0; chunk < kChunksBeforeYield; ++chunk) {
    if (left_ == 0 && !fill(state)) return;
    if (!drain(state)) return;
    counter_.fetch_add(chunk_, std::memory_order_seq_cst);
  }
  net::post(state->events.get_executor(), [this, state] { pump(state); });
}

bool SplicedDirection::fill(const std::shared_ptr<RelayState>& state) {
  net::ip::tcp::socket& src = *from_.tcp_socket();
  if (!pipe_) {
    // With no pipe kept, taking one makes one: first make sure the direction has a byte to move.
    if (PipePool::this_thread().idle() == 0) {
      char byte;
      while (::recv(src.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) fail(state, errno);
        else wait(state, src, net::socket_base::wait_read);
        return false;
      }
    }
    auto taken = PipePool::this_thread().take();
    if (!taken) {
      finish(state, unexpected(std::move(taken).error()));
      return false;
    }
    pipe_.emplace(std::move(*taken));
  }
  for (;;) {
    const ssize_t n = ::splice(src.native_handle(), nullptr, pipe_->write_end(), nullptr, pipe_->capacity(), kSpliceFlags);
    if (n > 0) {
      // A source that had more to give than the last chunk took carries a bulk stream: a larger
      // pipe moves it in fewer calls. The chunk's size cannot tell that the pipe was full: the
      // kernel counts a pipe full by its page slots, which socket data rarely fills whole.
      if (!waited_for_source_) pipe_->grow();
      waited_for_source_ = false;
      chunk_ = left_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      end_of_stream(state);
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      fail(state, errno);
      return false;
    }
    if (!pipe_->enlarged()) {
      PipePool::this_thread().give_back(std::move(*pipe_));
      pipe_.reset();
    }
    wait(state, src, net::socket_base::wait_read);
    return false;
  }
}

bool SplicedDirection::drain(const std::shared_ptr<RelayState>& state) {
  net::ip::tcp::socket& dst = *to_.tcp_socket();
  while (left_ > 0) {
    const ssize_t m = ::splice(pipe_->read_end(), nullptr, dst.native_handle(), nullptr, left_, kSpliceFlags);
    if (m > 0) {
      left_ -= static_cast<std::size_t>(m);
      add_moved(moved_, static_cast<std::uint64_t>(m));
      continue;
    }
    if (m == 0) {
      finish(state, unexpected(write_zero()));
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) fail(state, errno);
    else wait(state, dst, net::socket_base::wait_write);
    return false;
  }
  return true;
}

void SplicedDirection::wait(const std::shared_ptr<RelayState>& state, net::ip::tcp::socket& socket,
                            net::socket_base::wait_type what) {
  if (what == net::socket_base::wait_read) waited_for_source_ = true;
  socket.async_wait(what, net::bind_executor(state->events.get_executor(), [this, state](error_code ec) {
                      // A wait on the destination that its cut ended: the source is read on.
                      if (ec && !(flags_.discard && from_.tcp_socket()->is_open())) {
                        return finish(state, unexpected(IoError::from_error_code(ec)));
                      }
                      pump(state);
                    }));
}

void SplicedDirection::discard(const std::shared_ptr<RelayState>& state) {
  // What the pipe holds was meant for the destination that was cut.
  pipe_.reset();
  left_ = 0;
  net::ip::tcp::socket& src = *from_.tcp_socket();
  for (;;) {
    const ssize_t n = ::recv(src.native_handle(), nullptr, 1 << 20, MSG_TRUNC | MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return finish(state, CopyResult{});
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return wait(state, src, net::socket_base::wait_read);
    return fail(state, errno);
  }
}

void SplicedDirection::end_of_stream(const std::shared_ptr<RelayState>& state) {
  PipePool::this_thread().give_back(std::move(*pipe_));
  pipe_.reset();
  flags_.source_ended = true;
  to_.async_shutdown(net::bind_executor(state->events.get_executor(), [this, state](error_code ec) {
    if (ec && !is_gone_peer(ec)) return finish(state, unexpected(IoError::from_error_code(ec)));
    finish(state, CopyResult{});
  }));
}

void SplicedDirection::finish(const std::shared_ptr<RelayState>& state, CopyResult result) {
  report_end(*state, direction_, nullptr, result);
}

void log_failure(const TaskReport& r, const char* copy_message, const char* task_message) {
  if (r.task_failure) {
    OXBROW_DEBUG(kTarget, task_message, {"error", *r.task_failure});
  } else {
    OXBROW_DEBUG(kTarget, copy_message, {"error", *r.copy_error}, {"direction", debug_name(r.direction)});
  }
}

bool failed(const TaskReport& r) { return r.task_failure || r.copy_error; }

// What a wait of the relay ended with.
struct Waited {
  enum Kind { Report, Tick, Cancelled } kind = Cancelled;
  std::optional<TaskReport> report;
};

// The next report, or the tick of the window `window` (0: none open); Cancelled when the relay
// itself is cancelled. A tick of an earlier window is passed over.
net::awaitable<Waited> next_event(RelayState& state, std::uint64_t window = 0) {
  for (;;) {
    auto [ec, event] = co_await state.events.async_receive(kTuple);
    if (ec) co_return Waited{Waited::Cancelled, std::nullopt};
    if (event.report) co_return Waited{Waited::Report, std::move(event.report)};
    if (window != 0 && event.wait == window) co_return Waited{Waited::Tick, std::nullopt};
  }
}

net::awaitable<Waited> next_event_within(const std::shared_ptr<RelayState>& state, Clock::duration window,
                                         const std::atomic<std::uint64_t>* progress = nullptr) {
  const std::uint64_t id = open_window(state, window, progress);
  Waited waited = co_await next_event(*state, id);
  state->close_window();
  co_return waited;
}

// Until `side` has taken what was queued for it or `bound` passes (a Tick), or a report comes
// first. No event tells that a socket's queue is empty: it is looked at on the clock.
net::awaitable<Waited> until_taken(const std::shared_ptr<RelayState>& state, BoxedStream& side,
                                   Clock::time_point bound) {
  for (;;) {
    const Clock::time_point now = state->clock.now();
    if (side.untaken_bytes() == 0 || now >= bound) co_return Waited{Waited::Tick, std::nullopt};
    Waited waited = co_await next_event_within(state, std::min<Clock::duration>(kTailPoll, bound - now));
    if (waited.kind != Waited::Tick) co_return waited;
  }
}

// Leaving the relay, however it happens, stops both copies and the drain timer and closes
// both streams, abortively those that were cut.
struct CloseOnExit {
  std::shared_ptr<RelayState> state;
  ~CloseOnExit() {
    state->stop_all();
    state->close_window();
  }
};

RelayDirection other(RelayDirection d) {
  return d == RelayDirection::Upstream ? RelayDirection::Downstream : RelayDirection::Upstream;
}

}  // namespace

std::string_view debug_name(RelayDirection direction) noexcept {
  return direction == RelayDirection::Upstream ? "Upstream" : "Downstream";
}

std::string_view debug_name(RelayOutcome outcome) noexcept {
  switch (outcome) {
    case RelayOutcome::ClientClosed: return "ClientClosed";
    case RelayOutcome::ServerClosed: return "ServerClosed";
    case RelayOutcome::Error: return "Error";
  }
  return "Error";
}

net::awaitable<CopyResult> copy_one_direction(BoxedStream& from, BoxedStream& to, std::atomic<std::uint64_t>& counter,
                                              std::atomic<std::uint64_t>& moved) {
  DirectionFlags flags;
  co_return co_await copy_direction(from, to, counter, moved, flags);
}

net::awaitable<RelayResult> relay_streams(BoxedStream client, BoxedStream server, const Clock& clock) {
  const auto ex = co_await net::this_coro::executor;
  auto state = std::make_shared<RelayState>(ex, std::move(client), std::move(server), clock);
  CloseOnExit closer{state};

  if (state->client.tcp_socket() != nullptr && state->server.tcp_socket() != nullptr) {
    state->spliced_up.start(state);
    state->spliced_down.start(state);
  } else {
    spawn_copy(ex, state, RelayDirection::Upstream);
    spawn_copy(ex, state, RelayDirection::Downstream);
  }
  auto result = [&](RelayOutcome outcome) {
    return RelayResult{outcome, state->upstream.load(), state->downstream.load()};
  };

  Waited first = co_await next_event(*state);
  // Cancelled (the service stops, the connection carrying a stream is gone): both sides were cut.
  if (first.kind != Waited::Report) {
    state->cut_both();
    co_return result(RelayOutcome::Error);
  }
  const RelayDirection ended = first.report->direction;
  const RelayDirection remaining = other(ended);
  const std::atomic<std::uint64_t>* remaining_moved = &state->moved[static_cast<std::size_t>(remaining)];
  // The side the first direction wrote to.
  BoxedStream& taker = state->destination(ended);
  const Clock::time_point bound = deadline_after(clock, kTailBound);

  if (failed(*first.report)) {
    log_failure(*first.report, "relay direction failed", "relay direction task failed");
    state->cut(ended);
    if (!state->flags_of(remaining).source_ended) {
      // The other direction is cut short as well: both sides end abortively; its task is reaped.
      state->cut_both();
      Waited reaped = co_await next_event(*state);
      if (reaped.kind == Waited::Report && failed(*reaped.report)) {
        log_failure(*reaped.report, "relay direction failed", "relay direction task failed");
      }
      co_return result(RelayOutcome::Error);
    }
    // The other direction's source has ended: only its destination's end is left to send, and
    // what that destination was sent is whole.
    Waited second = co_await next_event_within(state, kDrainWindow, remaining_moved);
    if (second.kind == Waited::Cancelled) {
      state->cut_both();
      co_return result(RelayOutcome::Error);
    }
    if (second.kind == Waited::Tick || failed(*second.report)) {
      if (second.report) {
        log_failure(*second.report, "relay direction failed during drain", "relay direction task failed during drain");
      }
      state->cut(remaining);
      co_return result(RelayOutcome::Error);
    }
    BoxedStream& whole = state->destination(remaining);
    if ((co_await until_taken(state, whole, bound)).kind == Waited::Cancelled) state->cut_both();
    co_return result(RelayOutcome::Error);
  }

  // The first direction ended cleanly: the other is given its drain window once the side the
  // first wrote to has taken all of it, so that a slow reader's tail is not what the window cuts.
  const RelayOutcome first_side = ended == RelayDirection::Upstream ? RelayOutcome::ClientClosed : RelayOutcome::ServerClosed;
  bool errored = false;
  Waited second = co_await until_taken(state, taker, bound);
  if (second.kind == Waited::Tick) second = co_await next_event_within(state, kDrainWindow, remaining_moved);
  if (second.kind == Waited::Cancelled) {
    state->cut_both();
    co_return result(RelayOutcome::Error);
  }
  if (second.kind == Waited::Report) {
    if (!failed(*second.report)) co_return result(first_side);
    log_failure(*second.report, "relay direction failed during drain", "relay direction task failed during drain");
    errored = true;
  }
  // The other direction failed or was cut: its destination ends abortively. The side the first
  // direction wrote to had all its data and closes normally, once it has taken it; until then
  // the cut direction reads it and drops what it sends, and its end of stream ends the wait too.
  state->cut(remaining);
  if ((co_await until_taken(state, taker, bound)).kind == Waited::Cancelled) {
    state->cut_both();
    errored = true;
  }
  co_return result(errored ? RelayOutcome::Error : first_side);
}

}  // namespace oxbrow::core
