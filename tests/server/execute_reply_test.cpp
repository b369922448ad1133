#include "server/execute/reply.hpp"

#include <gtest/gtest.h>

#include "execute_fakes.hpp"

namespace oxbrow::server {
namespace {

using namespace testing;
using K = ConnectFailure::Kind;
using P = ClientProtocol;
using R = ReplyContext;

struct Sent {
  bool ok = false;
  std::string error;
  std::string client_saw;  // every byte until the server side closed or shut down
};

using ReplyOp = std::function<net::awaitable<ReplyResult>(core::BoxedStream&)>;

net::awaitable<bool> reply_then_drop(ReplyOp reply, core::BoxedStream server, Sent* sent) {
  auto result = co_await reply(server);
  sent->ok = result.has_value();
  if (!result) sent->error = result.error().to_string();
  co_return true;
}

// Runs one reply writer on the server end of a stream pair, then drops the server end.
Sent run_reply(const ReplyOp& reply) {
  Driver d;
  auto pair = core::make_duplex_pair(d.executor());
  Sent sent;
  d.run(reply_then_drop(reply, std::move(pair.second), &sent));
  sent.client_saw = d.run(read_all(pair.first));
  return sent;
}

TEST(ExecuteReply, ErrorRepliesByProtocolAndFailureKind) {
  const std::string http504 = "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n";
  const std::string http403 = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
  const std::string http502 = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(http504.size(), 51u);
  ASSERT_EQ(http403.size(), 45u);
  ASSERT_EQ(http502.size(), 47u);
  struct Case {
    P protocol;
    R reply;
    ConnectFailure failure;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {P::Http, R::Http, K::Timeout, http504},
      {P::Http, R::Http, K::PolicyDenied, http403},
      {P::Http, R::Http, ConnectFailure::hop(0, K::ConnectionRefused), http502},
      {P::Http, R::Http, K::Dns, http502},
      {P::Socks5, R::Socks5, K::ConnectionRefused, "05 05 00 01 00 00 00 00 00 00"},
      {P::Socks5, R::Socks5, K::Timeout, "05 06 00 01 00 00 00 00 00 00"},
      {P::Socks5, R::Socks5, K::PolicyDenied, "05 02 00 01 00 00 00 00 00 00"},
      {P::Socks5, R::Socks5, K::Dns, "05 04 00 01 00 00 00 00 00 00"},
      {P::Socks5, R::Socks5, K::HostUnreachable, "05 04 00 01 00 00 00 00 00 00"},
      {P::Socks5, R::Socks5, K::NetworkUnreachable, "05 03 00 01 00 00 00 00 00 00"},
      {P::Socks5, R::Socks5, ConnectFailure::hop(0, K::ConnectionRefused), "05 01 00 01 00 00 00 00 00 00"},
      {P::Socks5, R::Socks5, ConnectFailure::io("reserved target: 127.0.0.1"), "05 01 00 01 00 00 00 00 00 00"},
      {P::Socks5, R::Socks5, K::AuthFailed, "05 01 00 01 00 00 00 00 00 00"},
      {P::Socks4, R::Socks4, K::Timeout, "00 5b 00 00 00 00 00 00"},
      {P::Socks4, R::Socks4, K::PolicyDenied, "00 5b 00 00 00 00 00 00"},
      {P::Trojan, R::Trojan, K::Timeout, ""},
      {P::Shadowsocks, R::Shadowsocks, K::Timeout, ""},
      {P::Ssr, R::Shadowsocks, K::ConnectionRefused, ""},
      {P::Raw, R::Raw, K::Dns, ""},
      {P::WebSocket, R::WebSocket, K::Dns, ""},
  };
  for (const auto& c : cases) {
    const Sent sent = run_reply([&](core::BoxedStream& s) { return send_error_reply(s, c.protocol, c.reply, c.failure); });
    EXPECT_TRUE(sent.ok) << sent.error;
    const bool is_text = c.protocol == P::Http;
    EXPECT_EQ(is_text ? sent.client_saw : hex(sent.client_saw), c.expected)
        << label(c.protocol) << " " << c.failure.reason_label();
  }
}

TEST(ExecuteReply, SuccessRepliesByProtocol) {
  struct Case {
    P protocol;
    R reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {P::Http, R::Http, "HTTP/1.1 200 Connection Established\r\n\r\n"},
      {P::Socks5, R::Socks5, "05 00 00 01 00 00 00 00 00 00"},
      {P::Socks4, R::Socks4, "00 5a 00 00 00 00 00 00"},
      {P::Ssr, R::Shadowsocks, ""},
      {P::Shadowsocks, R::Shadowsocks, ""},
      {P::Trojan, R::Trojan, ""},
      {P::Raw, R::Raw, ""},
      {P::H2, R::H2, ""},
  };
  for (const auto& c : cases) {
    const Sent sent = run_reply([&](core::BoxedStream& s) { return send_success_reply(s, c.protocol, c.reply); });
    EXPECT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(c.protocol == P::Http ? sent.client_saw : hex(sent.client_saw), c.expected) << label(c.protocol);
  }
}

TEST(ExecuteReply, MismatchedPairsWriteNothingAndFail) {
  const std::vector<std::pair<P, R>> pairs = {
      {P::Http, R::Socks5}, {P::Socks5, R::Socks4}, {P::Ssr, R::Raw}, {P::Shadowsocks, R::Trojan}, {P::H3, R::H2}};
  for (const auto& [protocol, reply] : pairs) {
    const Sent success = run_reply([&](core::BoxedStream& s) { return send_success_reply(s, protocol, reply); });
    EXPECT_FALSE(success.ok);
    EXPECT_EQ(success.error, "mismatched protocol and reply context");
    EXPECT_EQ(success.client_saw, "");
    const Sent failure =
        run_reply([&](core::BoxedStream& s) { return send_error_reply(s, protocol, reply, K::Timeout); });
    EXPECT_FALSE(failure.ok);
    EXPECT_EQ(failure.error, "mismatched protocol and reply context");
  }
}

TEST(ExecuteReply, SilentErrorReplyShutsTheWriteSideWhileTheStreamLives) {
  Driver d;
  auto pair = core::make_duplex_pair(d.executor());
  auto result = d.run(send_error_reply(pair.second, P::Trojan, R::Trojan, K::Timeout));
  EXPECT_TRUE(result.has_value());
  // The server end is still open: the client sees the end of the stream from the shutdown.
  EXPECT_EQ(d.run(read_all(pair.first)), "");
  EXPECT_TRUE(static_cast<bool>(pair.second));
}

TEST(ExecuteReply, ClientGoneMakesTheWriteFail) {
  Driver d;
  auto pair = core::make_duplex_pair(d.executor());
  pair.first.close();
  pair.first = core::BoxedStream();
  auto result = d.run(send_error_reply(pair.second, P::Http, R::Http, K::Timeout));
  EXPECT_FALSE(result.has_value());
}

}  // namespace
}  // namespace oxbrow::server
