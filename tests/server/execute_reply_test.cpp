/*
 * Checks the exact bytes that each protocol's reply writer sends to a client on success and on
 * failure. A writer runs on one end of an in-memory stream pair, that end is dropped, and the
 * other end is read until it closes, so missing and surplus bytes both show. HTTP replies are
 * compared as text and the binary ones as hex. Protocols without a reply of their own must send
 * nothing, and the last tests cover how they end the stream and what a writer returns when the
 * client has gone.
 */
#include "protocol/http/reply.hpp"

#include <gtest/gtest.h>

#include "execute_fakes.hpp"
#include "inbound/reply.hpp"
#include "protocol/socks/reply.hpp"

namespace oxbrow::server {
namespace {

using inbound::ConnectFailure;
using inbound::ReplyResult;
using inbound::SilentReply;
using namespace testing;
using K = ConnectFailure::Kind;
using P = core::InboundProtocol;

const inbound::Reply& kHttp = protocol::http::connect_reply();
const inbound::Reply& kSocks5 = protocol::socks::socks5_connect_reply();
const inbound::Reply& kSocks4 = protocol::socks::socks4_connect_reply();
// One silent type serves several protocols; the constructor argument is what protocol() later
// reports.
const SilentReply kTrojan(P::Trojan);
const SilentReply kShadowsocks(P::Shadowsocks);
const SilentReply kSsr(P::Ssr);
const SilentReply kRaw(P::Raw);
const SilentReply kWebSocket(P::WebSocket);
const SilentReply kH2(P::H2);

struct Sent {
  bool ok = false;
  // Filled only when ok is false.
  std::string error;
  std::string client_saw;  // every byte until the server side closed or shut down
};

using ReplyOp = std::function<net::awaitable<ReplyResult>(core::BoxedStream&)>;

// Holds the server end in its own frame, so finishing the coroutine closes that end and lets the
// client's read come to its end. It returns a bool because Driver stores results in an optional,
// which cannot hold void.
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
  // Reading starts after the writer is done, so the pair has to deliver the buffered bytes before
  // it reports the end.
  sent.client_saw = d.run(read_all(pair.first));
  return sent;
}

// SOCKS5 replies carry the failure in the second byte, followed by an all-zero IPv4 address and
// port. A refused direct connect gives 05, while the same refusal inside a hop gives the general
// 01, because the target itself was not what refused. SOCKS4 answers 5b whatever the reason. HTTP
// separates timeout (504) and policy (403) from the rest (502).
TEST(ExecuteReply, ErrorRepliesByProtocolAndFailureKind) {
  const std::string http504 = "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n";
  const std::string http403 = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
  const std::string http502 = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(http504.size(), 51u);
  ASSERT_EQ(http403.size(), 45u);
  ASSERT_EQ(http502.size(), 47u);
  struct Case {
    const inbound::Reply& reply;
    ConnectFailure failure;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kHttp, K::Timeout, http504},
      {kHttp, K::PolicyDenied, http403},
      {kHttp, ConnectFailure::hop(0, K::ConnectionRefused), http502},
      {kHttp, K::Dns, http502},
      {kSocks5, K::ConnectionRefused, "05 05 00 01 00 00 00 00 00 00"},
      {kSocks5, K::Timeout, "05 06 00 01 00 00 00 00 00 00"},
      {kSocks5, K::PolicyDenied, "05 02 00 01 00 00 00 00 00 00"},
      {kSocks5, K::Dns, "05 04 00 01 00 00 00 00 00 00"},
      {kSocks5, K::HostUnreachable, "05 04 00 01 00 00 00 00 00 00"},
      {kSocks5, K::NetworkUnreachable, "05 03 00 01 00 00 00 00 00 00"},
      {kSocks5, ConnectFailure::hop(0, K::ConnectionRefused), "05 01 00 01 00 00 00 00 00 00"},
      {kSocks5, ConnectFailure::io("reserved target: 127.0.0.1"), "05 01 00 01 00 00 00 00 00 00"},
      {kSocks5, K::AuthFailed, "05 01 00 01 00 00 00 00 00 00"},
      {kSocks4, K::Timeout, "00 5b 00 00 00 00 00 00"},
      {kSocks4, K::PolicyDenied, "00 5b 00 00 00 00 00 00"},
      {kTrojan, K::Timeout, ""},
      {kShadowsocks, K::Timeout, ""},
      {kSsr, K::ConnectionRefused, ""},
      {kRaw, K::Dns, ""},
      {kWebSocket, K::Dns, ""},
  };
  for (const auto& c : cases) {
    const Sent sent = run_reply([&](core::BoxedStream& s) { return c.reply.failure(s, c.failure); });
    EXPECT_TRUE(sent.ok) << sent.error;
    // HTTP replies are readable as they are; the others contain zero bytes and would be useless in
    // a failure message.
    const bool is_text = c.reply.protocol() == P::Http;
    EXPECT_EQ(is_text ? sent.client_saw : hex(sent.client_saw), c.expected)
        << core::to_string(c.reply.protocol()) << " " << c.failure.reason_label();
  }
}

TEST(ExecuteReply, SuccessRepliesByProtocol) {
  struct Case {
    const inbound::Reply& reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kHttp, "HTTP/1.1 200 Connection Established\r\n\r\n"},
      {kSocks5, "05 00 00 01 00 00 00 00 00 00"},
      {kSocks4, "00 5a 00 00 00 00 00 00"},
      {kSsr, ""},
      {kShadowsocks, ""},
      {kTrojan, ""},
      {kRaw, ""},
      {kH2, ""},
  };
  for (const auto& c : cases) {
    const Sent sent = run_reply([&](core::BoxedStream& s) { return c.reply.success(s); });
    EXPECT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(c.reply.protocol() == P::Http ? sent.client_saw : hex(sent.client_saw), c.expected)
        << core::to_string(c.reply.protocol());
  }
}

// The protocol is also what execution puts in its report, so a wrong value here would mislabel
// connections.
TEST(ExecuteReply, EachReplyNamesTheProtocolItAnswers) {
  const std::vector<std::pair<const inbound::Reply*, P>> cases = {
      {&kHttp, P::Http}, {&kSocks5, P::Socks5}, {&kSocks4, P::Socks4}, {&kSsr, P::Ssr}, {&kH2, P::H2}};
  for (const auto& [reply, protocol] : cases) EXPECT_EQ(reply->protocol(), protocol) << core::to_string(protocol);
}

// Keeps the server end alive in this scope. run_reply could not show the shutdown, because
// dropping the stream would end the client's read anyway.
TEST(ExecuteReply, SilentErrorReplyShutsTheWriteSideWhileTheStreamLives) {
  Driver d;
  auto pair = core::make_duplex_pair(d.executor());
  auto result = d.run(kTrojan.failure(pair.second, K::Timeout));
  EXPECT_TRUE(result.has_value());
  // The server end is still open: the client sees the end of the stream from the shutdown.
  EXPECT_EQ(d.run(read_all(pair.first)), "");
  EXPECT_TRUE(static_cast<bool>(pair.second));
}

TEST(ExecuteReply, ClientGoneMakesTheWriteFail) {
  Driver d;
  auto pair = core::make_duplex_pair(d.executor());
  // The client end is closed and then replaced by an empty stream, so nothing is left that could
  // take the bytes.
  pair.first.close();
  pair.first = core::BoxedStream();
  auto result = d.run(kHttp.failure(pair.second, K::Timeout));
  // The failure has to come back as a result; an exception would leave through the driver and
  // abort the test instead.
  EXPECT_FALSE(result.has_value());
}

}  // namespace
}  // namespace oxbrow::server
