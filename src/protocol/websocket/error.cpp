/*
 * Makes the display texts of WebSocket errors and the error codes that carry them through a
 * tunnel's reads and writes. A code holds little more than a number and a pointer to its category,
 * so the categories here build a WebSocketError when the message is asked for and return its text,
 * which keeps the wording the same on both routes. They have static lifetime because codes point
 * at them.
 */
#include "protocol/websocket/error.hpp"

#include <deque>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "protocol/websocket/tunnel_stream.hpp"

namespace oxbrow::protocol::websocket {

namespace {

class TooLargeCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "oxbrow.websocket.too_large"; }
  // The code has room for the size alone; the limit is filled in here.
  std::string message(int size) const override {
    return WebSocketError::message_too_large(static_cast<uint32_t>(size), kMaxMessageSize).to_string();
  }
};

const TooLargeCategory kTooLarge;

class EndedWithoutCloseCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "oxbrow.websocket.ended_without_close"; }
  std::string message(int) const override {
    return WebSocketError::protocol("the connection ended without a Close frame").to_string();
  }
};

const EndedWithoutCloseCategory kEndedWithoutClose;

// Wraps another category and keeps its values unchanged, so that category can still look up its
// own text for them.
class ProtocolCategory final : public boost::system::error_category {
 public:
  explicit ProtocolCategory(const boost::system::error_category& library) noexcept : library_(library) {}
  const char* name() const noexcept override { return "oxbrow.websocket.protocol"; }
  std::string message(int value) const override {
    return WebSocketError::protocol(library_.message(value)).to_string();
  }
  const boost::system::error_category& library() const noexcept { return library_; }

 private:
  const boost::system::error_category& library_;
};

// One per category of the failures met, kept for the process: categories are few and static,
// and an error code may outlive whoever reported it.
const ProtocolCategory& protocol_category(const boost::system::error_category& library) {
  static std::mutex mutex;
  // A deque leaves its elements in place as it grows at the end, so references handed out earlier
  // stay valid.
  static std::deque<ProtocolCategory> categories;
  // Search and insertion share one lock, so two threads cannot both add the same category.
  std::lock_guard lock(mutex);
  for (const ProtocolCategory& category : categories) {
    if (category.library() == library) return category;
  }
  return categories.emplace_back(library);
}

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

// A size of 3000000000 is stored as 2147483647, and the message then shows that number.
boost::system::error_code message_too_large_code(uint64_t size) {
  // The library refuses messages far below the code's range; clamp for safety all the same.
  const auto value = static_cast<int>(std::min<uint64_t>(size, std::numeric_limits<int32_t>::max()));
  return {value, kTooLarge};
}

// The value carries no detail, but it must not be 0, which an error code takes for success.
boost::system::error_code ended_without_close_code() { return {1, kEndedWithoutClose}; }

boost::system::error_code protocol_error_code(const boost::system::error_code& library) {
  return {library.value(), protocol_category(library.category())};
}

}  // namespace oxbrow::protocol::websocket
