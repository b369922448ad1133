// curl as a forward-proxy client, the forward exchange as the proxy, a loopback origin behind it.

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/stream_io.hpp"
#include "protocol/http/forward_session.hpp"
#include "protocol/http/accept.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"

namespace oxbrow::protocol::http {
namespace {

namespace net = boost::asio;
using inbound::AcceptedRequest;
using inbound::ListenerAuth;

using inbound::ConnectFailure;
using inbound::ForwardConnection;
using inbound::ForwardConnector;
using inbound::ForwardEnding;
using tcp = net::ip::tcp;

// Dials the request's target directly (the tests only name loopback addresses).
class DirectConnector final : public ForwardConnector {
 public:
  // Host names and non-loopback addresses are refused before dialling, so a mistaken test URL
  // cannot leave the machine.
  net::awaitable<core::Result<ForwardConnection, ConnectFailure>> connect(const core::TargetAddr& target) override {
    tcp::socket socket(co_await net::this_coro::executor);
    if (!target.host.is_ip() || !target.host.ip().is_loopback()) {
      co_return core::unexpected(ConnectFailure(ConnectFailure::Kind::PolicyDenied));
    }
    // Every connect error is reported as ConnectionRefused, whatever the system's reason was.
    auto [ec] = co_await socket.async_connect({target.host.ip(), target.port}, net::as_tuple(net::use_awaitable));
    if (ec) co_return core::unexpected(ConnectFailure(ConnectFailure::Kind::ConnectionRefused));
    co_return ForwardConnection{core::BoxedStream::box(std::move(socket)), nullptr};
  }
  // Sends the same 502 for every failure kind. The write result is dropped because a client that
  // has gone away leaves nothing more to do.
  net::awaitable<void> write_error_reply(core::BoxedStream& client, const ConnectFailure&) override {
    auto ignored = co_await core::write_all(client, std::string_view("HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n"));
    (void)ignored;
  }
};

// The proxy: every accepted connection goes through the HTTP accept handler and the exchange.
class ForwardProxy {
 public:
  // Port 0 lets the system pick a free port, which port() reports. The accept loop is spawned
  // before the thread starts, so io_.run() has work and does not return at once.
  ForwardProxy() : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    net::co_spawn(io_, accept_loop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The accept loop would otherwise keep run() busy for good, so the context is stopped first; the
  // join must follow, since destroying a joinable std::thread terminates the program.
  ~ForwardProxy() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy under the lock, because serve appends from the io thread while tests call from
  // their own.
  std::vector<ForwardEnding> endings() {
    std::lock_guard lock(mutex_);
    return endings_;
  }

 private:
  // Spawns one coroutine per connection, so a slow exchange does not hold up the next accept. The
  // first accept error ends the loop.
  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      net::co_spawn(io_, serve(std::move(socket)), net::detached);
    }
  }
  net::awaitable<void> serve(tcp::socket socket) {
    // Must be read before the socket is moved into the boxed stream on the way to the accept
    // handler.
    const auto peer = socket.remote_endpoint().address();
    const ListenerAuth auth;
    auto accepted = co_await accept_http_request(core::BoxedStream::box(std::move(socket)), auth, peer);
    if (!accepted) co_return;
    // Only plain forward requests are served; another kind of accepted request ends here and its
    // connection is dropped.
    auto* forward = std::get_if<AcceptedRequest::Forward>(&accepted->value);
    if (!forward) co_return;
    // Lives in this coroutine's frame, so the reference given to the session stays valid until the
    // exchange has finished.
    DirectConnector connector;
    auto summary = co_await forward->session->serve(connector, core::steady_clock(), std::chrono::seconds(10));
    // Locked only after the last co_await, so the mutex is never held across a suspension.
    std::lock_guard lock(mutex_);
    endings_.push_back(summary.ending);
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ForwardEnding> endings_;
};

// GoogleTest builds a new fixture for each test, so every test gets its own origin, proxy and
// ports. A failed assertion in SetUp skips the test body.
class ForwardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_support::have_program("curl"));
    ASSERT_TRUE(origin_) << origin_.error;
  }
  // Returns curl's standard output, which is the request as the echo origin saw it. Without a fail
  // option curl exits 0 even on an HTTP error status, so the code check only proves that a
  // transfer completed. The 10-second limit keeps a stuck proxy from hanging the run.
  std::string curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "10", "-x",
                                     "http://127.0.0.1:" + std::to_string(proxy_.port())};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto done = test_support::run_program(argv);
    EXPECT_EQ(done.code, 0) << done.out << done.err;
    return done.out;
  }
  std::string origin_url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(origin_.port) + path; }

  test_support::Peer origin_ = test_support::http_echo_origin();
  ForwardProxy proxy_;
};

// curl sends the absolute URL and its own Proxy-Connection header to a proxy. The origin must see
// only the path and query, the kept header, and neither of the proxy headers.
TEST_F(ForwardEndToEnd, OriginSeesOriginFormWithoutProxyCredentials) {
  const std::string seen = curl({"-U", "user:secret", "-H", "X-Keep: yes", origin_url("/path?q=1")});
  EXPECT_TRUE(seen.starts_with("GET /path?q=1 HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("Host: 127.0.0.1:" + std::to_string(origin_.port) + "\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Keep: yes\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Connection: close\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Proxy-Authorization"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Proxy-Connection"), std::string::npos) << seen;
}

TEST_F(ForwardEndToEnd, BodiesAndSeveralRequests) {
  const std::string posted = curl({"-d", "name=value", origin_url("/form")});
  EXPECT_TRUE(posted.starts_with("POST /form HTTP/1.1\r\n")) << posted;
  EXPECT_TRUE(posted.ends_with("\r\n\r\nname=value")) << posted;

  // A chunked upload stays chunked, and says so.
  const std::string chunked = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "streamed", origin_url("/up")});
  // The origin echoes the decoded body, so "streamed" appears without chunk sizes; the header line
  // is what shows that the upload was chunked.
  EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunked;
  EXPECT_TRUE(chunked.ends_with("\r\n\r\nstreamed")) << chunked;
  // The repeated coding must reach the origin as written, not reduced to a single "chunked".
  const std::string twice = curl({"-H", "Transfer-Encoding: chunked, chunked", "--data-binary", "again", origin_url("/up")});
  EXPECT_NE(twice.find("Transfer-Encoding: chunked, chunked\r\n"), std::string::npos) << twice;
  EXPECT_TRUE(twice.ends_with("\r\n\r\nagain")) << twice;

  // Both echoes arrive in one output, so they are searched for instead of being matched at the
  // start.
  const std::string both = curl({origin_url("/one"), origin_url("/two")});
  EXPECT_NE(both.find("GET /one HTTP/1.1"), std::string::npos);
  EXPECT_NE(both.find("GET /two HTTP/1.1"), std::string::npos);
}

// Runs curl directly because only the status matters here: the body is discarded and -w prints the
// code, so the output is exactly three digits.
TEST_F(ForwardEndToEnd, ExpectationAndRefusedTargets) {
  const auto expect = test_support::run_program({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                                                 "http://127.0.0.1:" + std::to_string(proxy_.port()), "-H",
                                                 "Expect: 100-continue", origin_url("/")});
  EXPECT_EQ(expect.out, "417");
  const test_support::ClosedPort closed;
  // The closed port is on loopback, so it passes the connector's address check and fails at the
  // dial, which leads to the 502 written by write_error_reply.
  const auto refused = test_support::run_program({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                                                  "http://127.0.0.1:" + std::to_string(proxy_.port()),
                                                  "http://127.0.0.1:" + std::to_string(closed.port()) + "/"});
  EXPECT_EQ(refused.out, "502");
}

}  // namespace
}  // namespace oxbrow::protocol::http
