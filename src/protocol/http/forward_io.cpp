/*
 * Writes a buffer to a stream piece by piece until it is used up or a write fails; an empty buffer
 * succeeds without a write.
 */
#include "protocol/http/forward_io.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oxbrow::protocol::http {

namespace net = boost::asio;

net::awaitable<core::Result<void, core::IoError>> write_all(core::BoxedStream& stream, std::span<const char> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto [ec, n] = co_await stream.async_write_some(net::buffer(bytes.data() + written, bytes.size() - written),
                                                    net::as_tuple(net::use_awaitable));
    if (ec) co_return core::unexpected(core::IoError::from_error_code(ec));
    // Without this check, a stream that takes nothing and reports no error would loop forever.
    if (n == 0) co_return core::unexpected(core::IoError::custom(std::string(kWriteZeroText)));
    written += n;
  }
  co_return core::Result<void, core::IoError>{};
}

}  // namespace oxbrow::protocol::http
