/*
 * Turns the partial reads of a stream into whole fields: one function loops until the caller's
 * buffer is full, the other takes a single byte and treats an ended stream as an empty result.
 * Both look at the byte count before the error code.
 */
#include "protocol/socks/stream_io.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oxbrow::protocol::socks {

namespace net = boost::asio;

net::awaitable<core::Result<void, core::IoError>> read_exact(core::BoxedStream& stream, std::span<uint8_t> buffer,
                                                             std::string_view eof_text) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(buffer.data() + filled, buffer.size() - filled),
                                                   net::as_tuple(net::use_awaitable));
    // Counted before the error is looked at, so bytes that arrive together with an eof still
    // complete the field: 3 of 4 filled, then n = 1 with eof, succeeds.
    filled += n;
    if (filled == buffer.size()) break;
    if (ec == net::error::eof || (!ec && n == 0)) co_return core::unexpected(core::IoError::custom(std::string(eof_text)));
    if (ec) co_return core::unexpected(core::IoError::from_error_code(ec));
  }
  co_return core::Result<void, core::IoError>{};
}

net::awaitable<core::Result<std::optional<uint8_t>, core::IoError>> read_byte(core::BoxedStream& stream) {
  uint8_t byte = 0;
  auto [ec, n] = co_await stream.async_read_some(net::buffer(&byte, 1), net::as_tuple(net::use_awaitable));
  if (n == 1) co_return std::optional<uint8_t>(byte);
  if (ec && ec != net::error::eof) co_return core::unexpected(core::IoError::from_error_code(ec));
  co_return std::optional<uint8_t>();
}

}  // namespace oxbrow::protocol::socks
