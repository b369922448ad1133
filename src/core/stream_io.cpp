/*
 * Moves whole fields over a stream whose single operations may be partial. Each coroutine first
 * makes the synchronous attempt that the stream offers and suspends only for the bytes that
 * remain, so a short field may finish without suspending. Errors of the asynchronous calls arrive
 * as tuple members and leave as an IoError in the result. The stream, the buffer memory and the
 * error texts must outlive the awaited coroutine, since it holds only references and views of
 * them.
 */
#include "core/stream_io.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oxbrow::core {

namespace net = boost::asio;

net::awaitable<Result<void, IoError>> read_exact(BoxedStream& stream, std::span<uint8_t> buffer,
                                                 std::string_view eof_text) {
  // Bytes a layer already holds are taken at once: a handshake reads its small fields from
  // them without a trip through the executor each.
  std::size_t filled = stream.read_held(net::buffer(buffer.data(), buffer.size()));
  while (filled < buffer.size()) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(buffer.data() + filled, buffer.size() - filled),
                                                   net::as_tuple(net::use_awaitable));
    // Bytes that arrive together with an error count first: with 4 wanted, 3 held and a read
    // giving 1 plus eof, the field is complete and the call succeeds.
    filled += n;
    if (filled == buffer.size()) break;
    // A read of zero bytes without an error counts as the end too, otherwise the loop could spin.
    if (ec == net::error::eof || (!ec && n == 0)) co_return unexpected(IoError::custom(std::string(eof_text)));
    if (ec) co_return unexpected(IoError::from_error_code(ec));
  }
  co_return Result<void, IoError>{};
}

net::awaitable<Result<std::optional<uint8_t>, IoError>> read_byte(BoxedStream& stream) {
  uint8_t byte = 0;
  if (stream.read_held(net::buffer(&byte, 1)) == 1) co_return std::optional<uint8_t>(byte);
  auto [ec, n] = co_await stream.async_read_some(net::buffer(&byte, 1), net::as_tuple(net::use_awaitable));
  if (n == 1) co_return std::optional<uint8_t>(byte);
  if (ec && ec != net::error::eof) co_return unexpected(IoError::from_error_code(ec));
  co_return std::optional<uint8_t>();
}

net::awaitable<Result<void, IoError>> write_all(BoxedStream& stream, net::const_buffer bytes,
                                                std::string_view zero_text) {
  const auto* data = static_cast<const char*>(bytes.data());
  // What the socket takes at once is sent without a trip through the executor.
  std::size_t written = bytes.size() == 0 ? 0 : stream.write_now(bytes);
  while (written < bytes.size()) {
    auto [ec, n] = co_await stream.async_write_some(net::buffer(data + written, bytes.size() - written),
                                                    net::as_tuple(net::use_awaitable));
    // How much went out before the error is not reported, so a caller cannot resume the write.
    if (ec) co_return unexpected(IoError::from_error_code(ec));
    if (n == 0) co_return unexpected(IoError::custom(std::string(zero_text)));
    written += n;
  }
  co_return Result<void, IoError>{};
}

}  // namespace oxbrow::core
