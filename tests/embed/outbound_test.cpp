#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "embed/embed.hpp"
#include "loopback.hpp"

namespace oxbrow::embed {
namespace {

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class Microsocks {
 public:
  Microsocks() : port_(free_port()) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      ::execl("/usr/bin/microsocks", "microsocks", "-i", "127.0.0.1", "-p", port.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !loopback::port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Microsocks() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

std::string upstream_toml(const std::string& uris) {
  return "version = 1\n" + uris;
}

TEST(OutboundConnector, ReachesAnEchoThroughMicrosocks) {
  ASSERT_EQ(::access("/usr/bin/microsocks", X_OK), 0) << "microsocks is required for this test and is not installed";
  loopback::LoopbackServer echo(loopback::echo);
  Microsocks socks;
  const std::string first = "[[upstreams]]\nid = \"first\"\nuri = \"socks5://127.0.0.1:" + std::to_string(socks.port()) + "\"\n";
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
        EXPECT_EQ(connected->peer, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), socks.port()));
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
  const uint16_t closed = free_port();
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
