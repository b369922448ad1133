#include "core/duplex_stream.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace oxbrow::core {
namespace {

constexpr auto tuple = net::as_tuple(net::use_awaitable);

TEST(DuplexStream, BytesFlowBothWaysAndHalfCloseGivesEndOfStream) {
  net::io_context io;
  auto [a, b] = make_duplex_pair(io.get_executor(), 8);
  std::string at_b, at_a;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    // Larger than the buffer: the writer waits for the reader.
    co_await net::async_write(a, net::buffer(std::string("0123456789abcdefghij")), net::use_awaitable);
    co_await a.async_shutdown(net::use_awaitable);
    char buf[64];
    for (;;) {
      auto [ec, n] = co_await a.async_read_some(net::buffer(buf), tuple);
      if (ec) {
        EXPECT_EQ(ec, net::error::eof);
        break;
      }
      at_a.append(buf, n);
    }
  }, net::detached);
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    char buf[3];
    for (;;) {
      auto [ec, n] = co_await b.async_read_some(net::buffer(buf), tuple);
      if (ec) {
        EXPECT_EQ(ec, net::error::eof);
        break;
      }
      at_b.append(buf, n);
    }
    // b can still write after a's half-close.
    co_await net::async_write(b, net::buffer(std::string("reply")), net::use_awaitable);
    b = BoxedStream();
  }, net::detached);
  io.run();
  EXPECT_EQ(at_b, "0123456789abcdefghij");
  EXPECT_EQ(at_a, "reply");
}

TEST(DuplexStream, WritingToADroppedPeerFailsWithBrokenPipe) {
  net::io_context io;
  auto [a, b] = make_duplex_pair(io.get_executor(), 4);
  error_code first, second;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    // Fills the buffer, then waits: the drop of b must fail the waiting write.
    auto [ec1, n1] = co_await a.async_write_some(net::buffer(std::string("abcd")), tuple);
    first = ec1;
    auto [ec2, n2] = co_await a.async_write_some(net::buffer(std::string("efgh")), tuple);
    second = ec2;
  }, net::detached);
  net::post(io, [&, s = &b] { *s = BoxedStream(); });
  io.run();
  EXPECT_FALSE(first);
  EXPECT_EQ(second, net::error::broken_pipe);
}

TEST(DuplexStream, PendingReadIsCancelledThroughItsSlot) {
  net::io_context io;
  auto [a, b] = make_duplex_pair(io.get_executor());
  net::cancellation_signal signal;
  error_code got;
  char byte;
  a.async_read_some(net::buffer(&byte, 1),
                    net::bind_cancellation_slot(signal.slot(), [&](error_code ec, std::size_t) { got = ec; }));
  net::post(io, [&] { signal.emit(net::cancellation_type::terminal); });
  io.run();
  EXPECT_EQ(got, net::error::operation_aborted);
  // The stream stays usable after a cancelled read.
  io.restart();
  std::string out(2, '\0');
  net::async_write(b, net::buffer(std::string("ok")), [](error_code, std::size_t) {});
  net::async_read(a, net::buffer(out), [](error_code, std::size_t) {});
  io.run();
  EXPECT_EQ(out, "ok");
}

// An aborted end is a reset to its peer: what was sent before it still arrives, then the reset,
// and a write meets the reset too.
TEST(DuplexStream, AbortedEndReachesItsPeerAsAResetAfterWhatItSent) {
  net::io_context io;
  auto [a, b] = make_duplex_pair(io.get_executor(), 16);
  std::string at_b;
  error_code read_end, write_end;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    co_await net::async_write(a, net::buffer(std::string("sent")), net::use_awaitable);
    a.abort();
    char buf[8];
    for (;;) {
      auto [ec, n] = co_await b.async_read_some(net::buffer(buf), tuple);
      at_b.append(buf, n);
      if (ec) {
        read_end = ec;
        break;
      }
    }
    auto [ec, n] = co_await b.async_write_some(net::buffer(std::string("late")), tuple);
    write_end = ec;
  }, net::detached);
  io.run();
  EXPECT_EQ(at_b, "sent");
  EXPECT_EQ(read_end, net::error::connection_reset);
  EXPECT_EQ(write_end, net::error::connection_reset);
}

}  // namespace
}  // namespace oxbrow::core
