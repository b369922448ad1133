#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "embed/embed.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"

namespace oxbrow::embed {
namespace {

std::string upstream_toml(const std::string& uris) {
  return "version = 1\n" + uris;
}

TEST(OutboundConnector, ReachesAnEchoThroughMicrosocks) {
  test_support::LoopbackServer echo(test_support::echo);
  const auto socks = test_support::microsocks();
  ASSERT_TRUE(socks) << socks.error;
  const std::string first = "[[upstreams]]\nid = \"first\"\nuri = \"socks5://127.0.0.1:" + std::to_string(socks.port) + "\"\n";
  const std::string second = "[[upstreams]]\nid = \"second\"\nuri = \"socks5://127.0.0.1:1__http://127.0.0.1:2\"\n";
  auto connector = OutboundConnector::from_toml(upstream_toml(first + second));
  ASSERT_TRUE(connector) << connector.error().to_string();
  EXPECT_EQ(connector->upstream_count(), 2u);
  EXPECT_EQ(OutboundConnector::validate_config(upstream_toml(second + first)).value_or(0), 2u);

  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::string> {
        auto connected = co_await connector->connect("127.0.0.1", echo.port());
        if (!connected) co_return "error: " + connected.error();
        EXPECT_EQ(connected->hops, 1u);
        EXPECT_EQ(connected->peer, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), socks.port));
        const std::string ping = "ping through the chain";
        co_await boost::asio::async_write(connected->stream, boost::asio::buffer(ping), boost::asio::use_awaitable);
        std::string pong(ping.size(), '\0');
        co_await boost::asio::async_read(connected->stream, boost::asio::buffer(pong), boost::asio::use_awaitable);
        co_return pong;
      },
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(future.get(), "ping through the chain");
}

TEST(OutboundConnector, RefusedFirstHopReportsTheChainError) {
  const test_support::ClosedPort closed_port;
  const uint16_t closed = closed_port.port();
  auto connector = OutboundConnector::from_toml(
      upstream_toml("[[upstreams]]\nid = \"u\"\nuri = \"socks5://127.0.0.1:" + std::to_string(closed) + "\"\n"));
  ASSERT_TRUE(connector);
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::string> {
        auto connected = co_await connector->connect("127.0.0.1", 9);
        co_return connected ? std::string("connected") : connected.error();
      },
      boost::asio::use_future);
  io.run();
  const std::string error = future.get();
  EXPECT_EQ(error.rfind("hop 0: connection to 127.0.0.1:" + std::to_string(closed) + " failed: ", 0), 0u) << error;
}

TEST(OutboundConnector, ConfigurationErrors) {
  auto none = OutboundConnector::from_toml("version = 1\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "config error: no upstreams configured");
  auto none_checked = OutboundConnector::validate_config("version = 1\n");
  ASSERT_FALSE(none_checked);
  EXPECT_EQ(none_checked.error().to_string(), "config error: no upstreams configured; cannot make outbound connections");
  auto bad = OutboundConnector::from_toml("version = 3\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "config error: unsupported config version: 3");
}

}  // namespace
}  // namespace oxbrow::embed
