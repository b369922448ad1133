#pragma once
// One proxied byte stream inside one WebSocket connection, in either role: every write goes out
// as one binary message, and the binary messages that arrive read back as one continuous stream.
// Text messages are skipped with a warning; a binary message over 8 MiB fails the read with
// "message too large: {size} > {max}" and is discarded whole. Shutdown sends a Close frame with
// an empty payload and ends our sending only: the peer's binary messages are still read until its
// own Close arrives. A failure does the same with the status 1011 (internal error), so that the
// peer tells a tunnel that could not be opened from an empty one. Dropping the stream sends
// nothing. What the library fails with reaches the owner as "protocol error: {its text}"; the
// peer's Close reads as the end of the stream, even when the peer is gone before our answer to
// it, and a write after either side's Close is refused the same way. The end of the connection beneath before any Close is a lost connection, and
// fails the read, so that a relay passes it on as an abort; after our own Close it is the end.
//
// A single-frame message (what peers send for bulk data) is read straight into the caller's
// buffer; only fragmented messages are gathered first, so that none over the limit is delivered
// in part.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/stream.hpp"

namespace oxbrow::protocol::websocket {

inline constexpr uint64_t kMaxMessageSize = 8'388'608;
// The library's own limit, far above the tunnel's, so that the tunnel sees the size.
inline constexpr uint64_t kLibraryMessageLimit = 64ull << 20;

class TunnelTransport;
using WsStream = boost::beast::websocket::stream<TunnelTransport>;

// The connection beneath a tunnel's WebSocket stream. The library's own close reads and throws
// away every message until the peer's Close, so the tunnel sends its Close frame here instead and
// keeps reading through the library. From then on whatever the library would still write (its
// answer to the peer's Close, pongs) is dropped: after its Close an endpoint sends nothing more.
// The client role writes its data frames here too, masked in a buffer it gives back when idle,
// where the library would mask them in a write buffer it keeps for as long as the connection.
// A frame of the tunnel's waits until no write of the library's is in flight, and the library's
// writes wait while one is, so that no frame lands inside another. Once the library has begun a
// Close of its own (its answer to the peer's, or the one it fails the connection with), no frame
// of the tunnel's follows it either.
class TunnelTransport {
 public:
  using executor_type = core::BoxedStream::executor_type;
  using next_layer_type = core::BoxedStream;

  explicit TunnelTransport(core::BoxedStream stream) noexcept : stream_(std::move(stream)) {}

  executor_type get_executor() const noexcept { return stream_.get_executor(); }
  core::BoxedStream& next_layer() noexcept { return stream_; }
  // The connection this transport carries, once its handshake is over; it outlives the transport's
  // use.
  void carry(const WsStream* connection) noexcept { connection_ = connection; }
  const core::BoxedStream& next_layer() const noexcept { return stream_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }

  // The library's writes.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(core::error_code, std::size_t)>(
        WriteSomeOp<ConstBufferSequence>{*this, buffers}, token, stream_);
  }

  // Writes one whole frame of the tunnel's own, which `frame` holds and which stays valid until
  // the completion.
  template <class Token>
  auto async_write_frame(boost::asio::const_buffer frame, Token&& token) {
    return boost::asio::async_compose<Token, void(core::error_code)>(FrameOp{*this, frame, false}, token, stream_);
  }

  // Sends a Close frame without reason, masked in the client role; everything written after it
  // is dropped. A `status` of 0 sends none.
  template <class Token>
  auto async_send_close(boost::beast::role_type role, uint16_t status, Token&& token) {
    const std::size_t size = encode_close(role, status);
    return boost::asio::async_compose<Token, void(core::error_code)>(
        FrameOp{*this, boost::asio::buffer(close_frame_.data(), size), true}, token, stream_);
  }

 private:
  template <class Buffers>
  struct WriteSomeOp {
    TunnelTransport& t;
    Buffers buffers;
    enum class Step { Start, Written, Dropped } step = Step::Start;

    template <class Self>
    void operator()(Self& self, core::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::Start:
          // Even a write that is dropped waits for the frame in flight: what the library does
          // next may end the stream beneath (its teardown), which must not cut the frame short.
          if (t.frame_in_flight_) {
            t.library_waiting_.emplace(std::move(self));
            return;
          }
          if (t.close_sent_) {
            step = Step::Dropped;
            return boost::asio::post(t.get_executor(), std::move(self));
          }
          step = Step::Written;
          ++t.writes_in_flight_;
          return t.stream_.async_write_some(buffers, std::move(self));
        case Step::Dropped: return self.complete({}, boost::asio::buffer_size(buffers));
        case Step::Written: {
          --t.writes_in_flight_;
          if (!t.frame_waiting_) return self.complete(ec, n);
          // The waiting frame keeps the stream's owner waiting too, so the transport outlives
          // this completion; the library may write the rest of its frame inside it.
          TunnelTransport& transport = t;
          self.complete(ec, n);
          transport.resume(transport.frame_waiting_, transport.writes_in_flight_ == 0);
        }
      }
    }
  };

  // One frame of the tunnel's, whole; with `last`, the final one. After either side's Close has
  // begun, a data frame is refused and a Close has nothing left to do.
  struct FrameOp {
    TunnelTransport& t;
    boost::asio::const_buffer frame;
    bool last;
    enum class Step { Start, Writing, Refused } step = Step::Start;

    template <class Self>
    void operator()(Self& self, core::error_code ec = {}, std::size_t = 0) {
      switch (step) {
        case Step::Refused: return self.complete(ec);
        case Step::Writing: {
          t.frame_in_flight_ = false;
          // The library's waiting write goes first, so that its pongs are not held back behind a
          // stream of data frames.
          TunnelTransport& transport = t;
          transport.resume(transport.library_waiting_, true);
          return self.complete(ec);
        }
        case Step::Start: break;
      }
      if (t.writes_in_flight_ > 0) {
        t.frame_waiting_.emplace(std::move(self));
        return;
      }
      if (t.close_sent_ || t.library_closing()) {
        step = Step::Refused;
        const core::error_code refused = last ? core::error_code{}
                                        : t.close_sent_ ? core::error_code(boost::asio::error::shut_down)
                                                        : core::error_code(boost::asio::error::not_connected);
        return boost::asio::post(t.get_executor(), boost::asio::append(std::move(self), refused, 0));
      }
      step = Step::Writing;
      t.frame_in_flight_ = true;
      if (last) t.close_sent_ = true;
      boost::asio::async_write(t.stream_, frame, std::move(self));
    }
  };

  // Runs what waits in `slot` when `now`.
  static void resume(std::optional<core::ShutdownHandler>& slot, bool now) {
    if (!now || !slot) return;
    core::ShutdownHandler waiting(std::move(*slot));
    slot.reset();
    std::move(waiting)(core::error_code{});
  }

  // The frame's size: FIN and opcode 8, a mask key from the client role, and the status when
  // there is one.
  std::size_t encode_close(boost::beast::role_type role, uint16_t status);

  // The library has begun its Close, or is done with the connection.
  bool library_closing() const noexcept;

  core::BoxedStream stream_;
  const WsStream* connection_ = nullptr;
  std::size_t writes_in_flight_ = 0;
  bool frame_in_flight_ = false;
  bool close_sent_ = false;
  std::optional<core::ShutdownHandler> frame_waiting_;
  std::optional<core::ShutdownHandler> library_waiting_;
  std::array<uint8_t, 8> close_frame_{};
};

// The library's teardown after the closing handshake, found by argument-dependent lookup.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TunnelTransport& transport, TeardownHandler&& handler) {
  core::async_teardown(role, transport.next_layer(), std::forward<TeardownHandler>(handler));
}

// Applies the options every tunnel connection runs with, before its handshake.
void configure_connection(WsStream& ws);

// Wraps a connection whose handshake has completed in `role`.
core::BoxedStream make_tunnel_stream(WsStream ws, boost::beast::role_type role);

}  // namespace oxbrow::protocol::websocket
