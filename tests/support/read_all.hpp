#pragma once
// Reading a test's end of a stream to its end, for suites of any component.

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/stream.hpp"

namespace oxbrow::test_support {

// Reads until end of stream or an error.
inline boost::asio::awaitable<std::string> read_all(core::BoxedStream& stream) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
    out.append(buf, n);
    if (ec || n == 0) co_return out;
  }
}

}  // namespace oxbrow::test_support
