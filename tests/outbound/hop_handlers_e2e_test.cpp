// Chains through real proxies on loopback, connected by the chain connector with the service's
// hop handlers: tinyproxy (HTTP CONNECT and plain forwarding), microsocks (SOCKS5 with and
// without a password), dante (SOCKS4/4a and SOCKS5) and the trojan server, each reaching a
// loopback origin; and a python3-websockets server at the end of a ws hop.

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
#include "outbound/hop_table.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"
#include "support/read_all.hpp"
#include "tls/config.hpp"
#include "tls/roots.hpp"

namespace oxbrow::outbound {
namespace {

namespace net = boost::asio;

// Describes a peer on loopback that speaks one protocol. Tests that need a hop with several
// protocols change h.protocols afterwards.
core::Hop hop(core::ProtocolKind kind, uint16_t port, std::optional<core::HopCredentials> credentials = std::nullopt) {
  core::Hop h;
  h.protocols = {kind};
  h.endpoint = {"127.0.0.1", port};
  h.credentials = std::move(credentials);
  return h;
}

core::HopCredentials creds(std::string_view user, std::string_view pass) {
  return {core::SecretString(user), core::SecretString(pass)};
}

// Built with default options on first use and kept until the program ends, so the reference handed
// out stays valid for callers. A test that needs other TLS roots builds its own table and passes
// it to exchange().
const core::HopTable& standard_executor() {
  static const auto executor = build_hop_table();
  return *executor;
}

// Connects the chain towards `target`, sends `request` through it and reads until the end.
// Completes with the whole answer, or the chain's error text.
std::string exchange(const std::vector<core::Hop>& hops, const core::TargetAddr& target, const std::string& request,
                     const core::HopTable& executor = standard_executor()) {
  // The coroutine borrows hops, target, request and executor by reference. That holds because
  // io.run() returns only once the coroutine has finished, while this frame is still alive.
  net::io_context io;
  auto done = net::co_spawn(io, [&]() -> net::awaitable<std::string> {
    auto tunnel = co_await core::connect_chain(executor, hops, target);
    // Failures come back as plain text in place of the answer, so a test can compare one string
    // for both outcomes.
    if (!tunnel) co_return "chain failed: " + tunnel.error().to_string();
    auto sent = co_await core::write_all(*tunnel, request);
    if (!sent) co_return "write failed";
    co_return co_await test_support::read_all(*tunnel);
  }, net::use_future);
  io.run();
  // Must follow io.run(): nothing runs the coroutine before that, so waiting on the future earlier
  // would block forever. An exception from the coroutine is rethrown here.
  return done.get();
}

// "Connection: close" matters because exchange() reads until the stream ends; on a connection kept
// alive that read could wait without end.
std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n"; }

// Owns the origin and the proxies of one test. Members are destroyed in reverse order, so the
// peers in peers_ go before dir_, the directory some of them were started with.
class HopPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked here and not where origin_ is initialised, since a fatal failure in SetUp keeps the
    // test body from running.
    ASSERT_TRUE(origin_) << origin_.error;
    origin_target_ = *core::TargetAddr::parse("127.0.0.1:" + std::to_string(origin_.port));
  }
  // Starts a peer kept until the test ends; its port.
  uint16_t keep(test_support::Peer peer) {
    // EXPECT and not ASSERT, because ASSERT needs a function returning void and this one returns
    // the port. The error is read before the peer is moved away.
    EXPECT_TRUE(peer) << peer.error;
    peers_.push_back(std::move(peer));
    // Read from the stored element, as the parameter has been moved from by now.
    return peers_.back().port;
  }
  uint16_t start_tinyproxy() { return keep(test_support::tinyproxy(dir_)); }
  uint16_t start_microsocks(std::vector<std::string> extra = {}) { return keep(test_support::microsocks(std::move(extra))); }

  test_support::Peer origin_ = test_support::http_echo_origin();
  core::TargetAddr origin_target_;
  test_support::TempDir dir_;
  std::vector<test_support::Peer> peers_;
};

TEST_F(HopPeers, HttpConnectThroughTinyproxy) {
  const uint16_t port = start_tinyproxy();
  const std::string answer = exchange({hop(core::ProtocolKind::Http, port)}, origin_target_, get("/via-connect"));
  EXPECT_TRUE(answer.starts_with("HTTP/1")) << answer;
  EXPECT_NE(answer.find("GET /via-connect HTTP/1.1"), std::string::npos) << answer;

  // Nobody listens on this port, so tinyproxy cannot open the tunnel and answers the CONNECT with
  // status 500. The chain ends at hop 0 and the request is never written.
  const test_support::ClosedPort closed_port;
  const auto closed = *core::TargetAddr::parse("127.0.0.1:" + std::to_string(closed_port.port()));
  EXPECT_EQ(exchange({hop(core::ProtocolKind::Http, port)}, closed, get("/")),
            "chain failed: hop 0: Http handshake failed: unexpected status code: 500");
}

// The registry's order, not the scheme's, picks the handler: a hop that lists h2 with raw is a
// raw hop, so the origin itself reads the client's bytes, with no HTTP/2 in between.
TEST_F(HopPeers, AHopListingHttp2AndRawIsServedByTheRawHandler) {
  // The hop's endpoint is the origin itself, with no proxy between. Http2 stands first in the list
  // and Raw is added after it, so the position within the hop's own list is shown not to matter.
  core::Hop h = hop(core::ProtocolKind::Http2, origin_.port);
  h.protocols.push_back(core::ProtocolKind::Raw);
  const std::string answer = exchange({h}, origin_target_, get("/as-raw"));
  EXPECT_NE(answer.find("GET /as-raw HTTP/1.1"), std::string::npos) << answer;
}

TEST_F(HopPeers, HttpOnlyRequestsReachTinyproxyInAbsoluteForm) {
  const uint16_t port = start_tinyproxy();
  // The caller writes an ordinary origin-form request. The path and its query must come out
  // unchanged at the origin after the hop and tinyproxy have both handled the request line.
  const std::string answer = exchange({hop(core::ProtocolKind::HttpOnly, port)}, origin_target_, get("/plain?x=1"));
  EXPECT_NE(answer.find("GET /plain?x=1 HTTP/1.1"), std::string::npos) << answer;
}

TEST_F(HopPeers, Socks5ThroughMicrosocks) {
  const uint16_t open_port = start_microsocks();
  // This second server demands a user name and password; the one above takes clients without them.
  const uint16_t auth_port = start_microsocks({"-u", "alice", "-P", "s3cret"});

  EXPECT_NE(exchange({hop(core::ProtocolKind::Socks5, open_port)}, origin_target_, get("/plain")).find("GET /plain HTTP/1.1"),
            std::string::npos);
  const std::string authed =
      exchange({hop(core::ProtocolKind::Socks5, auth_port, creds("alice", "s3cret"))}, origin_target_, get("/authed"));
  EXPECT_NE(authed.find("GET /authed HTTP/1.1"), std::string::npos) << authed;
  // A wrong password fails late: the server agrees to the password method and then rejects the
  // login. Without credentials the client has no method this server accepts, so the next case
  // fails earlier, at the method negotiation.
  EXPECT_EQ(exchange({hop(core::ProtocolKind::Socks5, auth_port, creds("alice", "wrong"))}, origin_target_, get("/")),
            "chain failed: hop 0: Socks5 handshake failed: authentication failed");
  EXPECT_EQ(exchange({hop(core::ProtocolKind::Socks5, auth_port)}, origin_target_, get("/")),
            "chain failed: hop 0: Socks5 handshake failed: method negotiation failed");
}

TEST_F(HopPeers, TwoHopChainSocks5ThenHttpConnect) {
  const uint16_t socks = start_microsocks({"-u", "alice", "-P", "s3cret"});
  const uint16_t http = start_tinyproxy();
  // Microsocks connects to tinyproxy, and the CONNECT sent through that tunnel opens the origin.
  // Credentials belong to a single hop, so only the first carries them.
  const std::string answer = exchange(
      {hop(core::ProtocolKind::Socks5, socks, creds("alice", "s3cret")), hop(core::ProtocolKind::Http, http)},
      origin_target_, get("/two-hops"));
  EXPECT_NE(answer.find("GET /two-hops HTTP/1.1"), std::string::npos) << answer;
}

TEST_F(HopPeers, Socks4AndSocks5ThroughDante) {
  // A local, not handed to keep(), so it is destroyed when the body ends and before the fixture's
  // directory. One port serves both SOCKS versions.
  const auto dante = test_support::danted(dir_);
  ASSERT_TRUE(dante) << dante.error;
  const uint16_t port = dante.port;

  const std::string v4 = exchange({hop(core::ProtocolKind::Socks4, port)}, origin_target_, get("/socks4"));
  EXPECT_NE(v4.find("GET /socks4 HTTP/1.1"), std::string::npos) << v4;
  // A hop naming both SOCKS versions is served by the SOCKS5 handler.
  core::Hop both = hop(core::ProtocolKind::Socks4, port);
  // Replaces the list set by hop(), with SOCKS4 deliberately first.
  both.protocols = {core::ProtocolKind::Socks4, core::ProtocolKind::Socks5};
  const std::string v5 = exchange({both}, origin_target_, get("/socks5"));
  EXPECT_NE(v5.find("GET /socks5 HTTP/1.1"), std::string::npos) << v5;
}

TEST_F(HopPeers, TrojanThroughTheTrojanServer) {
  const auto certificate = test_support::self_signed_certificate(dir_);
  ASSERT_TRUE(certificate.error.empty()) << certificate.error;
  const uint16_t port = keep(test_support::trojan_server(dir_, certificate, "s3cret", origin_.port));
  tls::TlsClientOptions trusting;
  // The self-signed certificate is its own root, so verification succeeds with this table and not
  // with the standard one.
  trusting.roots = *tls::load_root_store(certificate.cert_pem);
  // Must outlive the calls below, since executor only refers to the table it owns.
  const auto executor_ptr = outbound::build_hop_table({.tls_client = trusting, .shadowsocks_counters = nullptr});
  const core::HopTable& executor = *executor_ptr;

  // Trojan authenticates by password alone, so the user name stays empty.
  const std::string answer =
      exchange({hop(core::ProtocolKind::Trojan, port, creds("", "s3cret"))}, origin_target_, get("/trojan"), executor);
  EXPECT_NE(answer.find("GET /trojan HTTP/1.1"), std::string::npos) << answer;

  // The built-in roots do not vouch for the test certificate.
  const std::string untrusted = exchange({hop(core::ProtocolKind::Trojan, port, creds("", "s3cret"))}, origin_target_,
                                         get("/"));
  // Only the prefix is compared; what follows is the TLS layer's own reason.
  EXPECT_TRUE(untrusted.starts_with("chain failed: hop 0: Trojan handshake failed: TLS error: ")) << untrusted;
  // Runs with the trusting table, so the missing password is the only thing that can fail.
  EXPECT_EQ(exchange({hop(core::ProtocolKind::Trojan, port)}, origin_target_, get("/"), executor),
            "chain failed: hop 0: Trojan handshake failed: protocol error: trojan requires credentials (password)");
}

TEST_F(HopPeers, WebSocketToPythonWebsockets) {
  const uint16_t port = keep(test_support::websocket_echo_server());
  // The server sends each message back: the tunnel reads what it wrote.
  const auto target = *core::TargetAddr::parse("192.0.2.1:80");
  // The target is a documentation address. The server at the end of the hop answers by itself, so
  // the chain succeeds although nothing is there.
  const std::vector<core::Hop> hops = {hop(core::ProtocolKind::WebSocket, port)};
  net::io_context io;
  auto done = net::co_spawn(io, [&]() -> net::awaitable<std::string> {
    auto tunnel = co_await core::connect_chain(standard_executor(), hops, target);
    if (!tunnel) co_return "chain failed: " + tunnel.error().to_string();
    // 1 << 20 is 1,048,576 bytes, far above the 65,535 a 16-bit WebSocket length can hold, so the
    // message needs the longer length form or several frames.
    const std::string big(1 << 20, 'w');
    for (const std::string& message : {std::string("hello"), big}) {
      auto sent = co_await core::write_all(*tunnel, message);
      if (!sent) co_return "write failed";
      std::string back(message.size(), '\0');
      // Reads exactly as many bytes as were sent. The connection stays open after an echo, so
      // reading to the end would not return.
      auto read = co_await core::read_exact(*tunnel, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size()));
      if (!read) co_return "read failed: " + read.error().to_string();
      if (back != message) co_return "echo differs";
    }
    // as_tuple delivers the error as a value; without it a failed shutdown would throw.
    auto [ec] = co_await tunnel->async_shutdown(net::as_tuple(net::use_awaitable));
    co_return ec ? "shutdown failed: " + ec.message() : "ok";
  }, net::use_future);
  io.run();
  EXPECT_EQ(done.get(), "ok");

  // The plain HTTP origin does not agree to the upgrade, so the handshake fails before any request
  // is sent.
  const std::string refused = exchange({hop(core::ProtocolKind::WebSocket, origin_.port)}, origin_target_, get("/"));
  EXPECT_TRUE(refused.starts_with("chain failed: hop 0: WebSocket handshake failed: connection failed: ")) << refused;
}

TEST_F(HopPeers, WebSocketHalfCloseStillReceivesWhatTheServerSendsBeforeItsClose) {
  const uint16_t port = keep(test_support::websocket_late_sender());
  const std::vector<core::Hop> hops = {hop(core::ProtocolKind::WebSocket, port)};
  net::io_context io;
  auto done = net::co_spawn(io, [&]() -> net::awaitable<std::string> {
    auto tunnel = co_await core::connect_chain(standard_executor(), hops, *core::TargetAddr::parse("192.0.2.1:80"));
    if (!tunnel) co_return "chain failed: " + tunnel.error().to_string();
    auto sent = co_await core::write_all(*tunnel, std::string_view("request"));
    if (!sent) co_return "write failed";
    // Ends only the sending direction. The read below must still receive what the server sends
    // until its own close.
    auto [ec] = co_await tunnel->async_shutdown(net::as_tuple(net::use_awaitable));
    if (ec) co_return "shutdown failed: " + ec.message();
    co_return co_await test_support::read_all(*tunnel);
  }, net::use_future);
  io.run();
  const std::string answer = done.get();
  // "request" is 7 bytes and 16 * 65536 is 1,048,576, so 1,048,583 are expected.
  EXPECT_EQ(answer.size(), 7u + 16 * 65536) << answer.substr(0, 200);
  // Compared inside EXPECT_TRUE so that a mismatch prints the first 200 characters and not two
  // megabyte-long strings.
  EXPECT_TRUE(answer == "request" + std::string(16 * 65536, 'L')) << answer.substr(0, 200);
}

}  // namespace
}  // namespace oxbrow::outbound
