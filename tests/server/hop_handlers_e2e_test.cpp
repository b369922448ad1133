// The client handshakes against real proxies on loopback: tinyproxy (HTTP CONNECT), microsocks
// (SOCKS5 with and without a password) and dante (SOCKS4/4a), each reaching a loopback origin.

#include <functional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "protocol/http/forward_io.hpp"
#include "server/hop_handlers_peers.hpp"
#include "server/hop_handlers/handshakes.hpp"

namespace oxbrow::server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using testing::ChildProcess;

core::TargetAddr loopback(uint16_t port) { return *core::TargetAddr::parse("127.0.0.1:" + std::to_string(port)); }

using Handshake = std::function<net::awaitable<HopResult>(core::BoxedStream)>;

// Dials the proxy, runs the handshake towards the origin, and sends one GET through the tunnel.
// Completes with the origin's whole answer, or the handshake's error text.
std::string fetch_through(uint16_t proxy_port, const Handshake& handshake, const std::string& path) {
  net::io_context io;
  auto done = net::co_spawn(io, [&]() -> net::awaitable<std::string> {
    tcp::socket socket(io);
    auto [ec] = co_await socket.async_connect({net::ip::make_address("127.0.0.1"), proxy_port},
                                              net::as_tuple(net::use_awaitable));
    if (ec) co_return "dial failed: " + ec.message();
    auto tunnel = co_await handshake(core::BoxedStream::box(std::move(socket)));
    if (!tunnel) co_return "handshake failed: " + tunnel.error().to_string();
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
    auto sent = co_await protocol::http::write_all(*tunnel, request);
    if (!sent) co_return "write failed";
    std::string answer;
    char buf[4096];
    for (;;) {
      auto [rec, n] = co_await tunnel->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      answer.append(buf, n);
      if (rec) break;
    }
    co_return answer;
  }, net::use_future);
  io.run();
  return done.get();
}

class HopPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::have_program("python3")) << "python3 is required for this test";
    ASSERT_NE(origin_.port(), 0) << "the loopback origin did not start";
  }
  void require(const std::string& program) {
    ASSERT_TRUE(testing::have_program(program)) << program << " is required for this test";
  }

  testing::EchoOrigin origin_;
  testing::TempDir dir_;
};

core::HopCredentials creds(std::string_view user, std::string_view pass) {
  return {core::SecretString(user), core::SecretString(pass)};
}

TEST_F(HopPeers, HttpConnectThroughTinyproxy) {
  require("tinyproxy");
  const uint16_t port = testing::free_port();
  const auto conf = dir_.file("tinyproxy.conf", "Port " + std::to_string(port) +
                                                    "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                    "Allow 127.0.0.1\nLogLevel Critical\n");
  ChildProcess proxy({"tinyproxy", "-d", "-c", conf});
  ASSERT_TRUE(testing::wait_for_port(port)) << "tinyproxy did not start";

  const auto target = loopback(origin_.port());
  const std::string answer = fetch_through(port, [&](core::BoxedStream s) {
    return http_hop_handshake(std::move(s), target, std::nullopt);
  }, "/via-connect");
  EXPECT_TRUE(answer.starts_with("HTTP/1")) << answer;
  EXPECT_NE(answer.find("GET /via-connect HTTP/1.1"), std::string::npos) << answer;

  const auto closed = loopback(testing::free_port());
  const std::string refused = fetch_through(port, [&](core::BoxedStream s) {
    return http_hop_handshake(std::move(s), closed, std::nullopt);
  }, "/");
  EXPECT_EQ(refused, "handshake failed: unexpected status code: 500");
}

TEST_F(HopPeers, Socks5ThroughMicrosocks) {
  require("microsocks");
  const uint16_t open_port = testing::free_port();
  ChildProcess open_proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(open_port)});
  const uint16_t auth_port = testing::free_port();
  ChildProcess auth_proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(auth_port), "-u", "alice", "-P", "s3cret"});
  ASSERT_TRUE(testing::wait_for_port(open_port) && testing::wait_for_port(auth_port)) << "microsocks did not start";

  const auto target = loopback(origin_.port());
  const std::string plain = fetch_through(open_port, [&](core::BoxedStream s) {
    return socks5_hop_handshake(std::move(s), target, std::nullopt);
  }, "/plain");
  EXPECT_NE(plain.find("GET /plain HTTP/1.1"), std::string::npos) << plain;

  const std::string authed = fetch_through(auth_port, [&](core::BoxedStream s) {
    return socks5_hop_handshake(std::move(s), target, creds("alice", "s3cret"));
  }, "/authed");
  EXPECT_NE(authed.find("GET /authed HTTP/1.1"), std::string::npos) << authed;

  const std::string wrong = fetch_through(auth_port, [&](core::BoxedStream s) {
    return socks5_hop_handshake(std::move(s), target, creds("alice", "wrong"));
  }, "/");
  EXPECT_EQ(wrong, "handshake failed: authentication failed");
  const std::string none = fetch_through(auth_port, [&](core::BoxedStream s) {
    return socks5_hop_handshake(std::move(s), target, std::nullopt);
  }, "/");
  EXPECT_EQ(none, "handshake failed: method negotiation failed");
}

TEST_F(HopPeers, Socks4ThroughDante) {
  require("danted");
  const uint16_t port = testing::free_port();
  const auto conf = dir_.file("danted.conf",
                              "logoutput: /dev/null\n"
                              "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                              "external: 127.0.0.1\n"
                              "clientmethod: none\nsocksmethod: none\n"
                              "user.privileged: root\nuser.unprivileged: root\n"
                              "client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n"
                              "socks pass { from: 127.0.0.1/32 to: 127.0.0.0/8 protocol: tcp }\n");
  ChildProcess proxy({"danted", "-f", conf});
  ASSERT_TRUE(testing::wait_for_port(port)) << "danted did not start";

  const auto target = loopback(origin_.port());
  const std::string v4 = fetch_through(port, [&](core::BoxedStream s) {
    return socks4_hop_handshake(std::move(s), target, std::nullopt);
  }, "/socks4");
  EXPECT_NE(v4.find("GET /socks4 HTTP/1.1"), std::string::npos) << v4;
  const std::string v5 = fetch_through(port, [&](core::BoxedStream s) {
    return socks5_hop_handshake(std::move(s), target, std::nullopt);
  }, "/socks5");
  EXPECT_NE(v5.find("GET /socks5 HTTP/1.1"), std::string::npos) << v5;
}

}  // namespace
}  // namespace oxbrow::server
