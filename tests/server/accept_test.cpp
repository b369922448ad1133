#include "server/accept.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/exchange.hpp"

namespace oxbrow::server {
namespace {

using inbound::AcceptFailure;
using inbound::AcceptResult;
using inbound::AcceptedRequest;
using core::InboundProtocol;
using test_support::bytes;
using test_support::Exchange;

const std::optional<core::IpAddr> kPeer = core::parse_ip("127.0.0.1");

test_support::ServerOp dispatch(const AcceptSettings& settings) {
  return [&settings](core::BoxedStream s) { return accept_connection(std::move(s), settings, kPeer); };
}

AcceptSettings listener(std::vector<InboundProtocol> protocols) {
  AcceptSettings s;
  s.protocols = std::move(protocols);
  return s;
}

TEST(AcceptDispatch, FirstByteChoosesTheHandshake) {
  const auto mixed = listener({InboundProtocol::Http, InboundProtocol::Socks4, InboundProtocol::Socks5});
  Exchange socks5;
  socks5.run(dispatch(mixed), {bytes({0x05, 0x01, 0x00})});
  EXPECT_EQ(socks5.reply, bytes({0x05, 0x00}));

  Exchange socks4;
  socks4.run(dispatch(mixed), {bytes({0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 0x00})});
  EXPECT_EQ(std::get<AcceptedRequest::Connect>(socks4.accepted().value).reply->protocol(), core::InboundProtocol::Socks4);

  Exchange http;
  http.run(dispatch(mixed), {"CONNECT example.com:443 HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(std::get<AcceptedRequest::Connect>(http.accepted().value).reply->protocol(), core::InboundProtocol::Http);

  // Tunnel bytes that arrived with the sniffed head are the tunnel's first bytes.
  Exchange tunnel;
  tunnel.run(dispatch(mixed), {"CONNECT a.test:1 HTTP/1.1\r\n\r\nXYZ"});
  auto& t = std::get<AcceptedRequest::Connect>(tunnel.accepted().value);
  EXPECT_EQ(tunnel.read_from(t.stream, 3), "XYZ");
  tunnel.send_more("more");
  EXPECT_EQ(tunnel.read_from(t.stream, 4), "more");

  // With http listed, every other byte goes to sniffing, even one no method starts with.
  Exchange other;
  other.run(dispatch(mixed), {bytes({0x16, 0x03, 0x01})});
  EXPECT_EQ(other.failure(), "no matching protocol for listener");
  EXPECT_TRUE(other.reply.empty());
}

TEST(AcceptDispatch, NoMatchingProtocol) {
  Exchange socks5_only;
  const auto only5 = listener({InboundProtocol::Socks5});
  socks5_only.run(dispatch(only5), {bytes({0x04, 0x01})});
  EXPECT_EQ(socks5_only.failure(), "no matching protocol for listener");

  const auto raw_and_socks = listener({InboundProtocol::Raw, InboundProtocol::Socks5});
  Exchange raw_not_alone;
  raw_not_alone.run(dispatch(raw_and_socks), {"x"});
  EXPECT_EQ(raw_not_alone.failure(), "no matching protocol for listener");

  Exchange eof;
  eof.run(dispatch(only5), {}, true);
  EXPECT_EQ(eof.failure(), "early eof");
}

TEST(AcceptDispatch, SoleProtocolsThatNeedSettings) {
  auto raw = listener({InboundProtocol::Raw});
  Exchange missing;
  missing.run(dispatch(raw), {});
  EXPECT_EQ(missing.failure(), "raw listener requires fixed_target");

  raw.fixed_target = *core::TargetAddr::parse("127.0.0.1:9");
  Exchange fixed;
  fixed.run(dispatch(raw), {"payload"});
  auto& c = std::get<AcceptedRequest::Connect>(fixed.accepted().value);
  EXPECT_EQ(c.target.to_string(), "127.0.0.1:9");
  EXPECT_EQ(c.reply->protocol(), core::InboundProtocol::Raw);
  // Nothing was read: the payload is still the stream's first bytes.
  EXPECT_EQ(fixed.read_from(c.stream, 7), "payload");

  const auto echo = listener({InboundProtocol::Echo});
  Exchange e;
  e.run(dispatch(echo), {"ping"});
  auto& echoed = std::get<AcceptedRequest::Echo>(e.accepted().value);
  EXPECT_EQ(e.read_from(echoed.stream, 4), "ping");

  const std::vector<std::pair<InboundProtocol, std::string>> needs = {
      {InboundProtocol::Shadowsocks, "shadowsocks listener requires shadowsocks config"},
      {InboundProtocol::Ssr, "SSR listener requires SSR config"},
      {InboundProtocol::Trojan, "trojan listener requires trojan config"},
      {InboundProtocol::H2, "no matching protocol for listener"},
  };
  for (const auto& [protocol, want] : needs) {
    const auto s = listener({protocol});
    Exchange x;
    x.run(dispatch(s), {"abc"});
    EXPECT_EQ(x.failure(), want);
  }
}

// Records what an acceptor was handed.
class RecordingAcceptor final : public inbound::StreamAcceptor {
 public:
  mutable std::optional<uint8_t> first_byte;
  mutable std::string first_read;
  boost::asio::awaitable<AcceptResult> accept(core::BoxedStream stream, std::optional<uint8_t> first,
                                              std::optional<core::IpAddr>) const override {
    first_byte = first;
    char buf[16];
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
    first_read.assign(buf, n);
    co_return core::unexpected(AcceptFailure::message("recorded"));
  }
};

TEST(AcceptDispatch, SettingsProtocolsGetTheConsumedByte) {
  auto ss = listener({InboundProtocol::Shadowsocks});
  auto recorder = std::make_shared<RecordingAcceptor>();
  ss.acceptors.emplace_back(InboundProtocol::Shadowsocks, recorder);
  Exchange x;
  x.run(dispatch(ss), {"salt"});
  EXPECT_EQ(recorder->first_byte, std::nullopt);
  EXPECT_EQ(recorder->first_read, "s");  // the replayed byte comes alone, then the rest

  auto trojan = listener({InboundProtocol::Trojan});
  auto trojan_recorder = std::make_shared<RecordingAcceptor>();
  trojan.acceptors.emplace_back(InboundProtocol::Trojan, trojan_recorder);
  Exchange t;
  t.run(dispatch(trojan), {"hash"});
  EXPECT_EQ(trojan_recorder->first_byte, uint8_t{'h'});
  EXPECT_EQ(trojan_recorder->first_read, "ash");
}

TEST(AcceptDispatch, HttpSniffingReadsAtMostThreeTimes) {
  const auto http = listener({InboundProtocol::Http});
  Exchange one_read;
  one_read.run(dispatch(http), {"G", "ET http://h/ HTTP/1.1\r\n\r\n"});
  EXPECT_TRUE(one_read.result->has_value());

  Exchange two_reads;
  two_reads.run(dispatch(http), {"G", "E", "T http://h/ HTTP/1.1\r\n\r\n"});
  EXPECT_TRUE(two_reads.result->has_value());

  Exchange three_bytes;
  three_bytes.run(dispatch(http), {"G", "E", "T", " http://h/ HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(three_bytes.failure(), "no matching protocol for listener");

  Exchange long_token;
  long_token.run(dispatch(http), {"ABCDEFGHIJKLMNOPQ / HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(long_token.failure(), "no matching protocol for listener");

  Exchange m_search;
  m_search.run(dispatch(http), {"M-SEARCH * HTTP/1.1\r\n\r\n"});
  // Recognised as HTTP; the forward reader then refuses the target.
  EXPECT_EQ(m_search.failure(), "malformed request: absolute URI required, got: *");
}

TEST(AcceptDispatch, TraceEventsShowTheProtocolButNoCredentials) {
  core::log::ScopedCapture capture;
  const auto http = listener({InboundProtocol::Http, InboundProtocol::Socks5});
  Exchange x;
  x.run(dispatch(http), {"GET http://alice:s3cret@example.com/ HTTP/1.1\r\n\r\n"});
  const auto events = capture.events();
  bool seen = false;
  for (const auto& e : events) {
    const std::string text = e.message;
    if (text.starts_with("detected protocol: http (prefix=")) {
      seen = true;
      // "GET http://****:" as decimal bytes.
      EXPECT_EQ(text, "detected protocol: http (prefix=[71, 69, 84, 32, 104, 116, 116, 112, 58, 47, 47, 42, 42, 42, 42, 58])");
    }
  }
  EXPECT_TRUE(seen);

  Exchange s;
  s.run(dispatch(http), {bytes({0x05, 0x01, 0x00})});
  EXPECT_EQ(capture.with_message("detected protocol: socks5 (first_byte=0x05)").size(), 1u);
}

}  // namespace
}  // namespace oxbrow::server
