#include "protocol/websocket/error.hpp"

#include <limits>

#include <fmt/format.h>

#include "protocol/websocket/tunnel_stream.hpp"

namespace oxbrow::protocol::websocket {

namespace {

class TooLargeCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "oxbrow.websocket.too_large"; }
  std::string message(int size) const override {
    return WebSocketError::message_too_large(static_cast<uint32_t>(size), kMaxMessageSize).to_string();
  }
};

const TooLargeCategory kTooLarge;

}  // namespace

std::string WebSocketError::to_string() const {
  switch (kind_) {
    case Kind::Handshake: return "WebSocket handshake failed: " + text_;
    case Kind::Connect: return "connection failed: " + text_;
    case Kind::Protocol: return "protocol error: " + text_;
    case Kind::MessageTooLarge: return fmt::format("message too large: {} > {}", size_, max_);
    case Kind::Io: return "IO error: " + io_->to_string();
  }
  return {};
}

boost::system::error_code message_too_large_code(uint64_t size) {
  // The library refuses messages far below the code's range; clamp for safety all the same.
  const auto value = static_cast<int>(std::min<uint64_t>(size, std::numeric_limits<int32_t>::max()));
  return {value, kTooLarge};
}

}  // namespace oxbrow::protocol::websocket
