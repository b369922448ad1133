#pragma once
// The task that serves one accepted connection of any listener kind: the listener's TLS step,
// then the connection handler in the connection's span, cut short when the connection token
// fires.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/stream.hpp"
#include "core/async/semaphore.hpp"
#include "runtime/listeners/listener.hpp"
#include "runtime/state.hpp"
#include "core/async/task_tracker.hpp"

namespace oxbrow::runtime {

// What the accept loop hands a connection task besides the stream.
struct ConnectionInfo {
  uint64_t id = 0;
  // None for a kind whose peers have no socket address (a Unix socket).
  std::optional<Endpoint> peer;
  // Where a redirected connection was headed, for a transparent listener.
  std::optional<Endpoint> original_dst;
  // The configuration generation current when the connection was handed over.
  uint64_t generation = 0;
  std::shared_ptr<const ListenerContext> listener;
  // The listener's TLS configuration in the snapshot of `generation`; none without TLS.
  ListenerTlsPtr tls;
  StatePtr state;
  std::chrono::nanoseconds handshake_timeout{};
  std::chrono::nanoseconds connect_timeout{};
  core::async::CancellationToken cancel;
};

// The context the connection server gets for one connection.
server::ConnectionContext make_connection_context(const ConnectionInfo& info);

// Lets a connection task close a client stream it has handed on: a handler that does not react to
// cancellation still ends once its socket is closed under it. Used on the connection's worker only.
class StreamKill {
 public:
  // Closes the stream if it is still alive.
  void close() noexcept {
    closed_ = true;
    if (stream_ != nullptr) stream_->close();
  }
  // Ends the stream abortively if it is still alive: what it carried was cut, not finished.
  void abort() noexcept {
    closed_ = true;
    if (stream_ != nullptr) stream_->abort();
  }
  bool closed() const noexcept { return closed_; }

 private:
  friend class KillableStream;
  core::BoxedStream* stream_ = nullptr;
  bool closed_ = false;
};

// Wraps `stream` so that `kill` reaches it for as long as it lives.
core::BoxedStream make_killable(core::BoxedStream stream, const std::shared_ptr<StreamKill>& kill);

// Completes when `token` is cancelled or, with a limit, when the limit has passed; then closes
// the stream behind `kill`.
boost::asio::awaitable<void> stop_on(core::async::CancellationToken token, std::optional<std::chrono::nanoseconds> limit,
                                     std::shared_ptr<StreamKill> kill, const core::Clock& clock);

// The listener's TLS step: the stream unchanged without a TLS configuration, the TLS stream after a
// handshake bounded by the handshake timeout and the connection's cancellation, or nothing
// (the reason is logged).
boost::asio::awaitable<std::optional<core::BoxedStream>> wrap_listener_tls(const ConnectionInfo& info,
                                                                           core::BoxedStream stream,
                                                                           std::shared_ptr<StreamKill> kill);

// Starts the connection task for a stream a listener accepted, on the stream's executor (the
// worker the connection lives on), holding `permit` (the listener's limit) until it ends.
void spawn_connection(const ListenerParts& parts, core::BoxedStream stream, std::optional<Endpoint> peer,
                      std::optional<Endpoint> original_dst, std::optional<core::async::Permit> permit);

// The summary of a connection the stop cut short.
server::ExecutionReport cancelled_connection();

}  // namespace oxbrow::runtime
