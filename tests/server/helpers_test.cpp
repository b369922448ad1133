/*
 * Checks two small helpers without any outside peer. The stream tests put a stream with leftover
 * bytes in front of an in-memory pair or a real loopback socket, read it until the leftovers are
 * gone and look at what comes next. The last test turns SOCKS addresses into chain targets and
 * compares their text form.
 */
#include <gtest/gtest.h>

#include "protocol/socks/socks_addr.hpp"
#include "core/prefixed_stream.hpp"
#include "support/exchange.hpp"

namespace oxbrow::server {
namespace {

TEST(PrefixedStream, HandsThePrefixOutBeforeTheInnerStream) {
  test_support::Exchange x;  // only for its event loop
  auto pair = core::make_duplex_pair(x.io().get_executor());
  const std::string prefix = "0123456789abcdefghij";
  auto stream = core::PrefixedStream::make(std::vector<uint8_t>(prefix.begin(), prefix.end()), std::move(pair.second));
  EXPECT_EQ(stream.tcp_socket(), nullptr);
  std::vector<std::size_t> sizes;
  std::string got;
  boost::asio::co_spawn(x.io(), [&]() -> boost::asio::awaitable<void> {
    // Written before the first read, so these three bytes are already waiting when the prefix runs
    // low.
    co_await boost::asio::async_write(pair.first, boost::asio::buffer(std::string_view("XYZ")), boost::asio::use_awaitable);
    char buf[8];
    // 20 prefix bytes plus the 3 of "XYZ". With an 8-byte buffer the prefix takes reads of 8, 8
    // and 4, and "XYZ" needs a fourth.
    while (got.size() < 23) {
      auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      sizes.push_back(n);
      got.append(buf, n);
    }
    // Writes go straight to the other end; the prefix only affects reading.
    co_await boost::asio::async_write(stream, boost::asio::buffer(std::string_view("back")), boost::asio::use_awaitable);
    auto [ec, n] = co_await pair.first.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
    got.append(buf, n);
  }, boost::asio::detached);
  x.io().run();
  // A read never mixes prefix bytes with fresh ones.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 4, 3}));
  EXPECT_EQ(got, prefix + "XYZback");
  EXPECT_FALSE(stream.is_write_vectored());
}

TEST(PrefixedStream, SocketIsReachableOnceThePrefixIsHandedOut) {
  boost::asio::io_context io;
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  // The listen backlog completes this connect, so it can block here before accept is called.
  client.connect(acceptor.local_endpoint());
  auto stream = core::PrefixedStream::make({'a'}, core::BoxedStream::box(acceptor.accept()));
  EXPECT_EQ(stream.tcp_socket(), nullptr);
  char byte = 0;
  stream.async_read_some(boost::asio::buffer(&byte, 1), [](core::error_code, std::size_t) {});
  io.run();
  EXPECT_EQ(byte, 'a');
  ASSERT_NE(stream.tcp_socket(), nullptr);
  EXPECT_EQ(stream.tcp_socket()->remote_endpoint(), client.local_endpoint());
}

TEST(TargetFromSocksAddr, KeepsNamesAsNames) {
  using protocol::socks::SocksAddr;
  EXPECT_EQ(SocksAddr(SocksAddr::Ipv4{{1, 2, 3, 4}, 80}).to_target().to_string(), "1.2.3.4:80");
  // The text looks like an IPv4 address but must stay a domain.
  const auto named = SocksAddr(SocksAddr::Domain{"10.0.0.1", 80}).to_target();
  EXPECT_TRUE(named.host.is_domain());
  SocksAddr::Ipv6 v6{{}, 443};
  v6.octets[15] = 1;
  EXPECT_EQ(SocksAddr(v6).to_target().to_string(), "[::1]:443");
}

}  // namespace
}  // namespace oxbrow::server
