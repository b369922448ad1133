// Chains through real proxies on loopback, connected by the chain connector with the service's
// hop handlers: tinyproxy (HTTP CONNECT and plain forwarding), microsocks (SOCKS5 with and
// without a password) and dante (SOCKS4/4a and SOCKS5), each reaching a loopback origin.

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/chain.hpp"
#include "core/stream_io.hpp"
#include "server/hop_handlers/hop_handlers.hpp"
#include "server/hop_handlers_peers.hpp"

namespace oxbrow::server {
namespace {

namespace net = boost::asio;
using testing::ChildProcess;

core::Hop hop(core::ProtocolKind kind, uint16_t port, std::optional<core::HopCredentials> credentials = std::nullopt) {
  core::Hop h;
  // A single protocol, so the executor has no choice to make; tests that want several replace the
  // list.
  h.protocols = {kind};
  h.endpoint = {"127.0.0.1", port};
  h.credentials = std::move(credentials);
  return h;
}

core::HopCredentials creds(std::string_view user, std::string_view pass) {
  return {core::SecretString(user), core::SecretString(pass)};
}

// Connects the chain towards `target`, sends `request` through it and reads until the end.
// Completes with the whole answer, or the chain's error text.
std::string exchange(const std::vector<core::Hop>& hops, const core::TargetAddr& target, const std::string& request) {
  // Each call has its own loop, so run() returns once this one exchange is over and nothing
  // carries over to the next.
  net::io_context io;
  const core::ChainExecutor executor = make_chain_executor(nullptr);
  auto done = net::co_spawn(io, [&]() -> net::awaitable<std::string> {
    auto tunnel = co_await core::connect_chain(executor, hops, target);
    // Failures come back as ordinary text, which lets a test compare the exact hop number and
    // reason with EXPECT_EQ.
    if (!tunnel) co_return "chain failed: " + tunnel.error().to_string();
    auto sent = co_await core::write_all(*tunnel, request);
    if (!sent) co_return "write failed";
    std::string answer;
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await tunnel->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      // Appended before the error check, so bytes that arrive together with the final error are
      // kept. The loop has no other exit: end of stream is the normal way out, and the answer read
      // so far is returned.
      answer.append(buf, n);
      if (ec) break;
    }
    co_return answer;
  }, net::use_future);
  io.run();
  // The future is ready because run() has returned; get() also rethrows anything the coroutine
  // threw.
  return done.get();
}

// "Connection: close" matters: exchange() reads until the stream ends, and the HTTP/1.1 origin
// would otherwise keep the connection open.
std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n"; }

// Gives each test a fresh origin, a directory for config files and a list of proxies. Members are
// destroyed in reverse order, so the proxies in peers_ stop first, then the directory goes, and
// the origin stops last.
class HopPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // origin_ was already constructed by now. Checking for python3 first names the real cause,
    // since a missing interpreter would also leave the port at 0. A fatal failure here keeps the
    // test body from running.
    ASSERT_TRUE(testing::have_program("python3")) << "python3 is required for this test";
    ASSERT_NE(origin_.port(), 0) << "the loopback origin did not start";
    origin_target_ = *core::TargetAddr::parse("127.0.0.1:" + std::to_string(origin_.port()));
  }
  void require(const std::string& program) {
    ASSERT_TRUE(testing::have_program(program)) << program << " is required for this test";
  }
  // Starts the proxy and returns its port once it accepts connections. The checks use EXPECT
  // because ASSERT needs a function returning void.
  uint16_t start_tinyproxy() {
    const uint16_t port = testing::free_port();
    const auto conf = dir_.file("tinyproxy.conf", "Port " + std::to_string(port) +
                                                      "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                      "Allow 127.0.0.1\nLogLevel Critical\n");
    // "-d" keeps tinyproxy in the foreground, so the pid that ChildProcess signals and waits for
    // is the proxy itself.
    peers_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf}));
    EXPECT_TRUE(testing::wait_for_port(port)) << "tinyproxy did not start";
    return port;
  }
  // Extra arguments go after the fixed ones; with none given, microsocks asks for no password.
  uint16_t start_microsocks(std::vector<std::string> extra = {}) {
    const uint16_t port = testing::free_port();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peers_.push_back(std::make_unique<ChildProcess>(argv));
    EXPECT_TRUE(testing::wait_for_port(port)) << "microsocks did not start";
    return port;
  }

  testing::EchoOrigin origin_;
  core::TargetAddr origin_target_;
  testing::TempDir dir_;
  std::vector<std::unique_ptr<ChildProcess>> peers_;
};

TEST_F(HopPeers, HttpConnectThroughTinyproxy) {
  require("tinyproxy");
  const uint16_t port = start_tinyproxy();
  const std::string answer = exchange({hop(core::ProtocolKind::Http, port)}, origin_target_, get("/via-connect"));
  EXPECT_TRUE(answer.starts_with("HTTP/1")) << answer;
  EXPECT_NE(answer.find("GET /via-connect HTTP/1.1"), std::string::npos) << answer;

  // Nothing listens on this port, so tinyproxy itself is reachable but its CONNECT fails. The 500
  // must surface as an error of hop 0.
  const auto closed = *core::TargetAddr::parse("127.0.0.1:" + std::to_string(testing::free_port()));
  EXPECT_EQ(exchange({hop(core::ProtocolKind::Http, port)}, closed, get("/")),
            "chain failed: hop 0: Http handshake failed: unexpected status code: 500");
}

TEST_F(HopPeers, HttpOnlyRequestsReachTinyproxyInAbsoluteForm) {
  require("tinyproxy");
  const uint16_t port = start_tinyproxy();
  const std::string answer = exchange({hop(core::ProtocolKind::HttpOnly, port)}, origin_target_, get("/plain?x=1"));
  // The origin echoes the request line it received. Finding the bare path and query right after
  // "GET " shows that it did not get a full URL there.
  EXPECT_NE(answer.find("GET /plain?x=1 HTTP/1.1"), std::string::npos) << answer;
}

TEST_F(HopPeers, Socks5ThroughMicrosocks) {
  require("microsocks");
  const uint16_t open_port = start_microsocks();
  const uint16_t auth_port = start_microsocks({"-u", "alice", "-P", "s3cret"});

  EXPECT_NE(exchange({hop(core::ProtocolKind::Socks5, open_port)}, origin_target_, get("/plain")).find("GET /plain HTTP/1.1"),
            std::string::npos);
  const std::string authed =
      exchange({hop(core::ProtocolKind::Socks5, auth_port, creds("alice", "s3cret"))}, origin_target_, get("/authed"));
  EXPECT_NE(authed.find("GET /authed HTTP/1.1"), std::string::npos) << authed;
  // The two refusals come from different steps: a wrong password fails at authentication, while a
  // hop without credentials already fails when the method is agreed.
  EXPECT_EQ(exchange({hop(core::ProtocolKind::Socks5, auth_port, creds("alice", "wrong"))}, origin_target_, get("/")),
            "chain failed: hop 0: Socks5 handshake failed: authentication failed");
  EXPECT_EQ(exchange({hop(core::ProtocolKind::Socks5, auth_port)}, origin_target_, get("/")),
            "chain failed: hop 0: Socks5 handshake failed: method negotiation failed");
}

TEST_F(HopPeers, TwoHopChainSocks5ThenHttpConnect) {
  require("microsocks");
  require("tinyproxy");
  const uint16_t socks = start_microsocks({"-u", "alice", "-P", "s3cret"});
  const uint16_t http = start_tinyproxy();
  // Hops are listed from the nearest outwards: microsocks is asked to reach tinyproxy's port, and
  // tinyproxy then connects to the origin.
  const std::string answer = exchange(
      {hop(core::ProtocolKind::Socks5, socks, creds("alice", "s3cret")), hop(core::ProtocolKind::Http, http)},
      origin_target_, get("/two-hops"));
  EXPECT_NE(answer.find("GET /two-hops HTTP/1.1"), std::string::npos) << answer;
}

TEST_F(HopPeers, Socks4AndSocks5ThroughDante) {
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
  // A local rather than an entry in peers_; it is stopped when the test body ends, before the
  // fixture removes the config directory.
  ChildProcess proxy({"danted", "-f", conf});
  ASSERT_TRUE(testing::wait_for_port(port)) << "danted did not start";

  const std::string v4 = exchange({hop(core::ProtocolKind::Socks4, port)}, origin_target_, get("/socks4"));
  EXPECT_NE(v4.find("GET /socks4 HTTP/1.1"), std::string::npos) << v4;
  // A hop naming both SOCKS versions is served by the SOCKS5 handler.
  core::Hop both = hop(core::ProtocolKind::Socks4, port);
  // The same danted port speaks both versions, so only the protocol list changes between the two
  // exchanges.
  both.protocols = {core::ProtocolKind::Socks4, core::ProtocolKind::Socks5};
  const std::string v5 = exchange({both}, origin_target_, get("/socks5"));
  EXPECT_NE(v5.find("GET /socks5 HTTP/1.1"), std::string::npos) << v5;
}

}  // namespace
}  // namespace oxbrow::server
