#pragma once
// The process-wide runtime that outbound connects and streams run on, and the blocking stream
// operations a host calls from its own threads. The host's thread waits while the runtime's
// threads do the I/O.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/poison_mutex.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "embed/embed.hpp"

namespace oxbrow::embed {

// The largest read a host may ask for, and the cap of a read to the end of the stream.
inline constexpr std::size_t kMaxOutboundRead = 16777216;

class OutboundRuntime {
 public:
  // Created by the first call of the process, one thread per processor; a creation failure
  // ("runtime setup failed: {reason}") is kept and returned on every later call.
  static core::Result<std::shared_ptr<OutboundRuntime>, std::string> shared();

  // Runs `work` on the runtime and blocks the calling thread until it ends. An exception of
  // the work is rethrown here. Each call runs on a strand of its own: the runtime's threads
  // share one event loop, and a deadline's timer must not cancel the work from another thread
  // while the work runs.
  template <class T>
  T block_on(boost::asio::awaitable<T> work) {
    return std::move(
        *boost::asio::co_spawn(boost::asio::make_strand(io_), wrap(std::move(work)), boost::asio::use_future).get());
  }

  ~OutboundRuntime();
  OutboundRuntime(const OutboundRuntime&) = delete;
  OutboundRuntime& operator=(const OutboundRuntime&) = delete;

 private:
  explicit OutboundRuntime(unsigned threads);
  // A future needs a default-constructible value; results of ours are not.
  template <class T>
  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> work) {
    co_return std::optional<T>(co_await std::move(work));
  }
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

struct OutboundConnection {
  core::BoxedStream stream;
  // The first hop's address as "a.b.c.d:port" or "[v6]:port"; none for a direct connection.
  std::optional<std::string> peername;
  std::size_t hops = 0;
};

// The connect bounded by `timeout` when one is given (the deadline saturates thirty years
// ahead); a connect still unfinished at the deadline is dropped and fails with the Runtime
// error "connection timed out". Failures of the connect itself are Runtime errors too.
boost::asio::awaitable<core::Result<OutboundConnection, EmbedError>> connect_outbound(
    const OutboundConnector& connector, std::string host, uint16_t port,
    std::optional<std::chrono::nanoseconds> timeout);

// One connected stream shared by host threads: every operation takes the stream lock for its
// whole run, so one runs at a time. An operation abandoned by an exception poisons the lock
// for good: the stream may be half-read or half-written, so nothing touches it again.
//
// A plain TCP stream is served on the calling thread: non-blocking socket calls, with poll(2)
// while the socket is not ready. Handing each call to the runtime's threads and back would cost
// more than the call itself. Streams with layers of their own (TLS, WebSocket, Shadowsocks) run
// each read or write on the runtime and wait for it.
class OutboundStream {
 public:
  enum class Refused { Poisoned, Closed };
  // The stream and whether a read has met its end: a socket that delivered its end of stream
  // is not woken for another read, so later reads answer from here.
  struct Io {
    core::BoxedStream stream;
    bool read_ended = false;
  };
  // Refused before it ran, or the operation's own outcome (its error is the stream's text).
  template <class T>
  using Outcome = core::Result<core::Result<T, std::string>, Refused>;

  OutboundStream(std::shared_ptr<OutboundRuntime> runtime, OutboundConnection connection)
      : runtime_(std::move(runtime)),
        peername_(std::move(connection.peername)),
        hop_count_(connection.hops),
        io_(std::optional<Io>(Io{std::move(connection.stream)})) {}

  // One read into `buffer`: at least one byte, or none at the end of the stream.
  Outcome<std::size_t> read_some(std::span<char> buffer);
  // Fills `buffer`; an end of the stream first fails with "early eof".
  Outcome<void> read_exactly(std::span<char> buffer);
  // Until the end of the stream or kMaxOutboundRead bytes; what lies beyond stays unread.
  Outcome<std::string> read_to_end();
  // One write; the number of bytes the stream accepted.
  Outcome<std::size_t> write_some(std::span<const char> data);
  // Every byte; a write that takes none fails with "write zero".
  Outcome<void> write_all(std::span<const char> data);
  // Our layers hold no written bytes back, so a flush has nothing to wait for.
  Outcome<void> flush();
  // Closes the write direction; reading goes on.
  Outcome<void> shutdown_write();

  // Runs `op(io)` on the calling thread with the stream lock held; every operation goes
  // through here.
  template <class Op>
  auto with_io(Op&& op) -> core::Result<decltype(op(std::declval<Io&>())), Refused> {
    auto guard = io_.lock();
    if (guard.poisoned()) return core::unexpected(Refused::Poisoned);
    if (!*guard) return core::unexpected(Refused::Closed);
    return op(**guard);
  }

  // Drops the connection at once, with no flush and no shutdown exchange; nothing when closed.
  core::Result<void, Refused> close();
  // Closed, or poisoned.
  bool closed();

  const std::optional<std::string>& peername() const noexcept { return peername_; }
  // The connect reports no local address.
  const std::optional<std::string>& sockname() const noexcept { return sockname_; }
  std::size_t hop_count() const noexcept { return hop_count_; }

 private:
  core::Result<std::size_t, std::string> read_into(Io& io, std::span<char> buffer);
  core::Result<std::size_t, std::string> write_from(Io& io, std::span<const char> data);

  std::shared_ptr<OutboundRuntime> runtime_;
  std::optional<std::string> peername_;
  std::optional<std::string> sockname_;
  std::size_t hop_count_;
  core::PoisonMutex<std::optional<Io>> io_;
};

}  // namespace oxbrow::embed
