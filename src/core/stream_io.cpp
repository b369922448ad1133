#include "core/stream_io.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oxbrow::core {

namespace net = boost::asio;

net::awaitable<Result<void, IoError>> write_all(BoxedStream& stream, net::const_buffer bytes) {
  const auto* data = static_cast<const char*>(bytes.data());
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto [ec, n] = co_await stream.async_write_some(net::buffer(data + written, bytes.size() - written),
                                                    net::as_tuple(net::use_awaitable));
    if (ec) co_return unexpected(IoError::from_error_code(ec));
    if (n == 0) co_return unexpected(IoError::custom(std::string(kWriteZeroText)));
    written += n;
  }
  co_return Result<void, IoError>{};
}

}  // namespace oxbrow::core
