/*
 * Packs the different HTTP/2 failures into plain error_code values of one category and turns them
 * back into text. The factory functions add a base to the HTTP/2 code, and message() finds the
 * kind by range and subtracts that base again.
 */
#include "protocol/http/h2/error.hpp"

#include <string>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

namespace oxbrow::protocol::http {
namespace {

// Library errors keep their negative codes; the values of our own kinds are positive.
constexpr int kStreamClosed = 1;
constexpr int kConnectionClosed = 2;
// The bases keep a code of 0 distinct from success: a reset with code 0 becomes 0x100, which still
// tests as an error.
constexpr int kResetBase = 0x100;
constexpr int kGoawayReceivedBase = 0x20000;
constexpr int kGoawaySentBase = 0x30000;

class H2Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "h2"; }
  std::string message(int value) const override {
    if (value < 0) return nghttp2_strerror(value);
    if (value == kStreamClosed) return "h2 stream closed";
    if (value == kConnectionClosed) return "connection closed";
    // The highest base is tested first, since 0x30001 would also pass the test for received codes.
    // Here it yields code 1.
    if (value >= kGoawaySentBase) {
      return fmt::format("connection error detected: {}", nghttp2_http2_strerror(value - kGoawaySentBase));
    }
    if (value >= kGoawayReceivedBase) {
      return fmt::format("connection error received: {}", nghttp2_http2_strerror(value - kGoawayReceivedBase));
    }
    const auto code = static_cast<uint32_t>(value - kResetBase);
    return fmt::format("stream error received: {}", nghttp2_http2_strerror(code));
  }
};

// Error codes keep a pointer to their category and compare by it, so they all share this one
// instance.
const H2Category& category() {
  static const H2Category instance;
  return instance;
}

}  // namespace

boost::system::error_code h2_library_error(int code) { return {code, category()}; }
boost::system::error_code h2_stream_reset(uint32_t error_code) {
  // The mask caps the value at 0x100ff, below the GOAWAY bases; a larger code keeps only its low
  // 16 bits.
  return {kResetBase + static_cast<int>(error_code & 0xffff), category()};
}
boost::system::error_code h2_stream_closed() { return {kStreamClosed, category()}; }
boost::system::error_code h2_connection_closed() { return {kConnectionClosed, category()}; }
boost::system::error_code h2_connection_error(uint32_t error_code, bool received) {
  return {(received ? kGoawayReceivedBase : kGoawaySentBase) + static_cast<int>(error_code & 0xffff), category()};
}

}  // namespace oxbrow::protocol::http
