#pragma once
// Whole-field reads and whole-buffer writes over a BoxedStream, shared by every protocol's
// handshakes and framing.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"

namespace oxbrow::core {

// The failure of a write that takes no byte.
inline constexpr std::string_view kWriteZeroText = "failed to write whole buffer";
// The end of a stream inside a field of several bytes.
inline constexpr std::string_view kEarlyEof = "early eof";
// The text of an end-of-stream error that carries no message of its own (a one-byte field).
inline constexpr std::string_view kUnexpectedEof = "unexpected end of file";

// Fills `buffer` completely; a stream that ends first fails with `eof_text`.
boost::asio::awaitable<Result<void, IoError>> read_exact(BoxedStream& stream, std::span<uint8_t> buffer,
                                                         std::string_view eof_text = kEarlyEof);

// One byte, or nothing at the end of the stream.
boost::asio::awaitable<Result<std::optional<uint8_t>, IoError>> read_byte(BoxedStream& stream);

// Repeats partial writes until every byte is taken; a write that takes none fails with `zero_text`.
boost::asio::awaitable<Result<void, IoError>> write_all(BoxedStream& stream, boost::asio::const_buffer bytes,
                                                        std::string_view zero_text = kWriteZeroText);

inline boost::asio::awaitable<Result<void, IoError>> write_all(BoxedStream& stream, std::span<const char> bytes) {
  return write_all(stream, boost::asio::buffer(bytes.data(), bytes.size()));
}
inline boost::asio::awaitable<Result<void, IoError>> write_all(BoxedStream& stream, std::span<const uint8_t> bytes) {
  return write_all(stream, boost::asio::buffer(bytes.data(), bytes.size()));
}

}  // namespace oxbrow::core
