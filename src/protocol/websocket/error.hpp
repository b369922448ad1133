#pragma once
// The WebSocket error vocabulary; the display text is the user-visible message.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/error.hpp"

namespace oxbrow::protocol::websocket {

class WebSocketError {
 public:
  enum class Kind { Handshake, Connect, Protocol, MessageTooLarge, Io };

  static WebSocketError handshake(std::string text) { return with_text(Kind::Handshake, std::move(text)); }
  static WebSocketError connect(std::string text) { return with_text(Kind::Connect, std::move(text)); }
  static WebSocketError protocol(std::string text) { return with_text(Kind::Protocol, std::move(text)); }
  static WebSocketError message_too_large(uint64_t size, uint64_t max) {
    WebSocketError r(Kind::MessageTooLarge);
    r.size_ = size;
    r.max_ = max;
    return r;
  }
  static WebSocketError io(core::IoError e) { WebSocketError r(Kind::Io); r.io_ = std::move(e); return r; }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  uint64_t size() const noexcept { return size_; }
  uint64_t max() const noexcept { return max_; }
  const core::IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  std::string to_string() const;

 private:
  explicit WebSocketError(Kind k) : kind_(k) {}
  static WebSocketError with_text(Kind k, std::string t) { WebSocketError r(k); r.text_ = std::move(t); return r; }
  Kind kind_;
  std::string text_;
  uint64_t size_ = 0;
  uint64_t max_ = 0;
  std::optional<core::IoError> io_;
};

// A tunnel read that met a binary message over the limit completes with this code; its message is
// the MessageTooLarge display ("message too large: {size} > {max}"). The code's value is the size.
boost::system::error_code message_too_large_code(uint64_t size);

// A failure the WebSocket library reported to a tunnel, as the tunnel reports it on: the same
// value, and the Protocol display as its message ("protocol error: " followed by the library
// error's own text).
boost::system::error_code protocol_error_code(const boost::system::error_code& library);

// A tunnel read that met the end of the connection beneath before any Close frame completes
// with this code: the peer did not end the tunnel, its connection was lost (RFC 6455 section
// 7.1.5, an abnormal closure), so the bytes before it may be cut short. The Protocol display:
// "protocol error: the connection ended without a Close frame".
boost::system::error_code ended_without_close_code();

}  // namespace oxbrow::protocol::websocket
