#pragma once
// Whole-field reads over a BoxedStream, with the failure texts the handshakes report for a
// stream that ends inside a field; whole-buffer writes are the core ones.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/errors.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "core/stream_io.hpp"

namespace oxbrow::protocol::socks {

inline constexpr std::string_view kEarlyEof = "early eof";
// The text of an end-of-stream error that carries no message of its own.
inline constexpr std::string_view kUnexpectedEof = "unexpected end of file";

// Fills `buffer` completely; a stream that ends first fails with `eof_text`.
boost::asio::awaitable<core::Result<void, core::IoError>> read_exact(
    core::BoxedStream& stream, std::span<uint8_t> buffer, std::string_view eof_text = kEarlyEof);

// One byte, or nothing at the end of the stream.
boost::asio::awaitable<core::Result<std::optional<uint8_t>, core::IoError>> read_byte(core::BoxedStream& stream);

using core::write_all;

}  // namespace oxbrow::protocol::socks
