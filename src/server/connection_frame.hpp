#pragma once
// What every connection the server takes in is framed by, whatever its protocol: the handshake
// deadline the listener's handshake timeout sets, and the open and close the metrics count. The
// stream listeners, the WebSocket tunnel listener and the HTTP/2 listener (per tunnel) use it;
// each keeps its own texts.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/deadline.hpp"
#include "core/clock.hpp"
#include "server/execute/context.hpp"
#include "server/execute/report.hpp"

namespace oxbrow::server {

// The connection's handshake deadline, the handshake timeout after the moment it is made.
class HandshakeDeadline {
 public:
  explicit HandshakeDeadline(const ConnectionContext& context)
      : clock_(*context.clock), at_(core::deadline_after(clock_, context.handshake_timeout)) {}

  core::Clock::time_point at() const noexcept { return at_; }
  // Whether the clock has reached the deadline: a handshake that ends with an error of its own
  // by then was cut short by it.
  bool passed() const noexcept { return clock_.now() >= at_; }
  // The handshake's value, or TimedOut when the deadline came first.
  template <class T>
  boost::asio::awaitable<core::Result<T, core::async::TimedOut>> bound(boost::asio::awaitable<T> handshake) const {
    return core::async::with_deadline(at_, std::move(handshake), clock_);
  }

 private:
  const core::Clock& clock_;
  core::Clock::time_point at_;
};

// One connection (or HTTP/2 tunnel) as the metrics count it: opened when this is made, closed
// with its report.
class CountedConnection {
 public:
  explicit CountedConnection(const ConnectionContext& context) : sink_(context.metrics.get()) {
    if (sink_) sink_->connection_opened();
  }
  void record_auth_failure() const {
    if (sink_) sink_->record_auth_failure();
  }
  void closed(const ExecutionReport& report) const {
    if (sink_) sink_->connection_closed(report.metrics_report());
  }

 private:
  metrics::MetricsSink* sink_;
};

// The end of a connection of a listener that serves one protocol of its own (WebSocket tunnels,
// HTTP/2 CONNECT) in its handshake: the debug event "advanced listener ended" with the peer and
// `error`, and the connection's report.
ExecutionReport advanced_listener_ended(const ConnectionContext& context, std::string error);

}  // namespace oxbrow::server
