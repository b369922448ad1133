// The Trojan acceptance through the dispatcher, byte for byte: the request after a good hash,
// each refusal, and the fallback that hands every byte read so far to the fallback target.

#include "protocol/trojan/accept.hpp"
#include "server/accept.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "protocol/trojan/hash.hpp"
#include "support/exchange.hpp"

namespace oxbrow::server {
namespace {

using inbound::AcceptedRequest;
using inbound::ClientIdentity;
using test_support::bytes;
using test_support::Exchange;

const std::string kHash = protocol::trojan::trojan_password_hash("s3cret");
const std::string kWrongHash = protocol::trojan::trojan_password_hash("guess");

AcceptSettings trojan_listener(std::optional<std::string> fallback = std::nullopt) {
  AcceptSettings settings;
  settings.protocols = {core::InboundProtocol::Trojan};
  settings.acceptors.emplace_back(core::InboundProtocol::Trojan,
                                  std::make_shared<const protocol::trojan::TrojanAcceptor>(
                                      protocol::trojan::TrojanListenerSettings{core::SecretString("s3cret"), fallback}));
  return settings;
}

test_support::ServerOp dispatch(const AcceptSettings& settings) {
  return [&settings](core::BoxedStream s) { return accept_connection(std::move(s), settings, std::nullopt); };
}

std::string domain_request(std::string_view name, uint16_t port) {
  std::string r = "\r\n" + bytes({0x01, 0x03, static_cast<int>(name.size())});
  r += name;
  return r + bytes({port >> 8, port & 0xff}) + "\r\n";
}

TEST(TrojanAccept, ConnectRequests) {
  struct Case {
    std::string request;
    std::string target;
  };
  const std::vector<Case> cases = {
      {domain_request("example.com", 443), "example.com:443"},
      // A name that is an address text is an IP target.
      {domain_request("127.0.0.1", 80), "127.0.0.1:80"},
      {"\r\n" + bytes({0x01, 0x01, 10, 0, 0, 1, 0x1f, 0x90}) + "\r\n", "10.0.0.1:8080"},
      {"\r\n" + bytes({0x01, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}) + "\r\n",
       "[2001:db8::1]:80"},
  };
  const AcceptSettings settings = trojan_listener();
  for (const Case& c : cases) {
    Exchange x;
    x.run(dispatch(settings), {kHash + c.request + "payload"});
    auto& connect = std::get<AcceptedRequest::Connect>(x.accepted().value);
    EXPECT_EQ(connect.target.to_string(), c.target);
    EXPECT_EQ(connect.target.host.is_ip(), c.target != "example.com:443") << c.target;
    EXPECT_EQ(connect.reply->protocol(), core::InboundProtocol::Trojan);
    EXPECT_EQ(connect.identity, ClientIdentity());
    // The payload stays in the stream for the relay; nothing was written to the client.
    EXPECT_EQ(x.read_from(connect.stream, 7), "payload");
    EXPECT_EQ(x.reply, "");
  }
}

TEST(TrojanAccept, MalformedRequests) {
  struct Case {
    std::string after_hash;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"\n" + bytes({0x01, 0x03}), "authentication failed"},
      {"\r\n" + bytes({0x02, 0x01, 1, 2, 3, 4, 0, 80}) + "\r\n",
       "protocol error: unsupported command: 0x02 (only CONNECT is supported)"},
      {"\r\n" + bytes({0x01, 0x05, 0, 0}), "protocol error: unsupported ATYP: 0x05"},
      {"\r\n" + bytes({0x01, 0x03, 0, 0, 80}) + "\r\n", "protocol error: empty domain"},
      {"\r\n" + bytes({0x01, 0x03, 2, 0xc3, 0x28, 0, 80}) + "\r\n", "protocol error: invalid domain UTF-8"},
      {"\r\n" + bytes({0x01, 0x01, 1, 2, 3, 4, 0, 80}) + "\n\n", "protocol error: missing trailing CRLF"},
      {"\r\n" + bytes({0x01, 0x01, 1, 2}), "early eof"},
  };
  const AcceptSettings settings = trojan_listener();
  for (const Case& c : cases) {
    Exchange x;
    x.run(dispatch(settings), {kHash + c.after_hash}, true);
    EXPECT_EQ(x.failure(), c.failure) << c.failure;
    EXPECT_FALSE(x.auth_failed()) << c.failure;
    EXPECT_EQ(x.reply, "") << c.failure;
  }
}

TEST(TrojanAccept, ShortHashIsEarlyEof) {
  const AcceptSettings settings = trojan_listener("127.0.0.1:8080");
  Exchange x;
  x.run(dispatch(settings), {kHash.substr(0, 20)}, true);
  EXPECT_EQ(x.failure(), "early eof");
}

TEST(TrojanAccept, WrongHashWithoutFallbackFailsAuthentication) {
  const AcceptSettings settings = trojan_listener();
  // A whole wrong hash, and bytes that cannot begin a hash at all, which are refused at once.
  for (const std::string& sent : {kWrongHash + domain_request("example.com", 443), std::string("GET / HTTP/1.1\r\n\r\n"),
                                  kHash.substr(0, 20) + "G"}) {
    Exchange x;
    x.run(dispatch(settings), {sent});
    ASSERT_TRUE(x.result) << sent;
    EXPECT_TRUE(x.auth_failed()) << sent;
    EXPECT_EQ(x.reply, "") << sent;
  }
}

TEST(TrojanAccept, WrongHashGoesToTheFallbackWithEveryByte) {
  const AcceptSettings settings = trojan_listener("127.0.0.1:8080");
  struct Case {
    std::string label;
    std::string sent;
    // The bytes where the CR LF after the hash should be, when they are not CR LF.
    std::optional<std::string> delimiter;
  };
  const std::vector<Case> cases = {
      // An HTTP client on a Trojan port, with a request longer than a Trojan header and with one
      // shorter: both are handed over at their first byte, which is no hex digit.
      {"long HTTP request",
       "GET /index.html HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: probe\r\nAccept: */*\r\n\r\n", std::nullopt},
      {"short HTTP request", "GET / HTTP/1.1\r\n\r\n", std::nullopt},
      {"no hex digit inside the hash", kWrongHash.substr(0, 30) + "Z", std::nullopt},
      {"upper-case hex", "ABCDEF0123", std::nullopt},
      {"LF without CR", kWrongHash + "\n", "[10]"},
      {"CR then no LF", kWrongHash + "\r\r", "[13, 13]"},
      // A Trojan client with the wrong password sends a CR LF there.
      {"wrong password", kWrongHash + domain_request("example.com", 443), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    core::log::ScopedCapture capture;
    Exchange x;
    x.run(dispatch(settings), {c.sent});
    ASSERT_TRUE(x.result && x.result->has_value()) << "the acceptor is still waiting";
    auto& connect = std::get<AcceptedRequest::Connect>(x.accepted().value);
    EXPECT_EQ(connect.target.to_string(), "127.0.0.1:8080");
    EXPECT_EQ(connect.reply->protocol(), core::InboundProtocol::Trojan);
    EXPECT_EQ(x.read_from(connect.stream, c.sent.size()), c.sent);
    EXPECT_EQ(x.reply, "");
    const auto warnings = capture.with_message("trojan fallback delimiter was not CRLF");
    ASSERT_EQ(warnings.size(), c.delimiter ? 1u : 0u);
    if (c.delimiter) {
      EXPECT_EQ(warnings[0].field("delimiter"), *c.delimiter);
    }
    EXPECT_EQ(capture.with_message("trojan auth failed, falling back to 127.0.0.1:8080").size(), 1u);
  }
}

TEST(TrojanAccept, UnparsableFallback) {
  const AcceptSettings settings = trojan_listener("no-port");
  Exchange x;
  x.run(dispatch(settings), {kWrongHash + domain_request("example.com", 443)});
  EXPECT_TRUE(x.failure().starts_with("invalid trojan fallback address: invalid target format: ")) << x.failure();
}

TEST(TrojanAccept, ListenerWithoutSettings) {
  AcceptSettings settings;
  settings.protocols = {core::InboundProtocol::Trojan};
  Exchange x;
  x.run(dispatch(settings), {kHash + domain_request("example.com", 443)});
  EXPECT_EQ(x.failure(), "trojan listener requires trojan config");
}

}  // namespace
}  // namespace oxbrow::server
