#pragma once
// Whole-buffer writes over a BoxedStream, shared by every protocol's handshakes and framing.

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "core/errors.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"

namespace oxbrow::core {

// The failure of a write that takes no byte.
inline constexpr std::string_view kWriteZeroText = "failed to write whole buffer";

// Repeats partial writes until every byte is taken.
boost::asio::awaitable<Result<void, IoError>> write_all(BoxedStream& stream, boost::asio::const_buffer bytes);

inline boost::asio::awaitable<Result<void, IoError>> write_all(BoxedStream& stream, std::span<const char> bytes) {
  return write_all(stream, boost::asio::buffer(bytes.data(), bytes.size()));
}
inline boost::asio::awaitable<Result<void, IoError>> write_all(BoxedStream& stream, std::span<const uint8_t> bytes) {
  return write_all(stream, boost::asio::buffer(bytes.data(), bytes.size()));
}

}  // namespace oxbrow::core
