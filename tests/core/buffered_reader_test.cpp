#include "core/buffered_reader.hpp"

#include <array>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/duplex_stream.hpp"

namespace oxbrow::core {
namespace {

namespace net = boost::asio;

// After a head is read line by line, the relay's large reads must still see every byte the
// client sent past the head, in order, whether or not the buffer was let go in between.
TEST(BufferedReader, LargeReadsAfterAHeadLoseNoByteReadAheadWithIt) {
  struct Case {
    const char* name;
    bool release_after_head;
    std::size_t read_size;
  };
  const std::string head = "CONNECT a:1 HTTP/1.1\n";
  const std::string ahead = "first tunnel bytes";
  const std::string rest(20'000, 'z');
  for (const Case c : {Case{"kept, large reads", false, 65'536}, Case{"released, large reads", true, 65'536},
                       Case{"released, small reads", true, 100}}) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
    core::BoxedStream client = std::move(pair.first);
    BufferedReader reader(std::move(pair.second), 64);
    std::string line;
    std::string tunnel;
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      // The head and the first tunnel bytes arrive in one write, so one fill takes both.
      co_await net::async_write(client, net::buffer(head + ahead), net::use_awaitable);
      co_await net::async_write(client, net::buffer(rest), net::use_awaitable);
      co_await client.async_shutdown(net::use_awaitable);
    }, net::detached);
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      auto got = co_await reader.read_line(line, 1024);
      EXPECT_TRUE(got);
      if (c.release_after_head) reader.release_buffer();
      std::string chunk(c.read_size, '\0');
      for (;;) {
        auto [ec, n] = co_await reader.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
        tunnel.append(chunk, 0, n);
        if (ec) break;
      }
    }, net::detached);
    io.run();
    EXPECT_EQ(line, head);
    EXPECT_EQ(tunnel, ahead + rest);
  }
}

}  // namespace
}  // namespace oxbrow::core
