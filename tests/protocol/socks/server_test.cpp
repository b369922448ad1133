/*
 * Runs the server side of the SOCKS5 and SOCKS4 handshakes against scripted client bytes. The
 * socks5() and socks4() helpers wrap a handshake as an operation, Exchange feeds it the input, and
 * the tests then look at the bytes written back, the accepted request or error text, and whether
 * the stream was closed. On a plain CONNECT the handshake stops short of the final reply and hands
 * over a reply object instead. ListenerAuth carries the reuse cache, so exchanges that share one
 * such object also share the addresses it remembers, and their order matters.
 */
#include "protocol/socks/server.hpp"

#include <gtest/gtest.h>

#include "protocol/socks/reply.hpp"
#include "support/exchange.hpp"

namespace oxbrow::protocol::socks {
namespace {

using inbound::AcceptedRequest;
using inbound::AuthReuseCache;
using inbound::ListenerAuth;

using inbound::ClientIdentity;
using test_support::bytes;
using test_support::Exchange;

ListenerAuth creds() { return ListenerAuth::credentials(core::SecretString("alice"), core::SecretString("s3cret")); }

std::shared_ptr<AuthReuseCache> cache() { return std::make_shared<AuthReuseCache>(std::chrono::seconds(60)); }

const std::optional<core::IpAddr> kPeer = core::parse_ip("127.0.0.1");

// The returned operation keeps a reference to auth but a copy of peer, so the ListenerAuth must be
// a variable that outlives the exchange, not a temporary.
test_support::ServerOp socks5(const ListenerAuth& auth, std::optional<core::IpAddr> peer = kPeer) {
  return [&auth, peer](core::BoxedStream s) { return socks5_server_handshake(std::move(s), auth, peer); };
}
test_support::ServerOp socks4(const ListenerAuth& auth, std::optional<core::IpAddr> peer = kPeer) {
  return [&auth, peer](core::BoxedStream s) { return socks4_server_handshake(std::move(s), auth, peer); };
}

// Builds the password message: version 1, then each string behind a one-byte length. Strings over
// 255 bytes would get a wrong length, so callers stay at or below that.
std::string auth_request(std::string_view user, std::string_view pass) {
  std::string r = bytes({0x01, static_cast<int>(user.size())});
  r += user;
  r += static_cast<char>(pass.size());
  r += pass;
  return r;
}

const std::string kConnectV4 = bytes({0x05, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0x00, 0x50});

TEST(Socks5Handshake, NoAuthConnect) {
  ListenerAuth none;
  Exchange x;
  x.run(socks5(none), {bytes({0x05, 0x01, 0x00}) + kConnectV4});
  // Just the method selection has been written. The reply to CONNECT is left to the reply object
  // in the accepted request, and the stream stays open for it.
  EXPECT_EQ(x.reply, bytes({0x05, 0x00}));
  auto& connect = std::get<AcceptedRequest::Connect>(x.accepted().value);
  EXPECT_EQ(connect.target.to_string(), "10.0.0.1:80");
  EXPECT_EQ(connect.identity, ClientIdentity());
  EXPECT_EQ(connect.reply->protocol(), core::InboundProtocol::Socks5);
  // Compared by address: the request points to the one shared SOCKS5 reply object.
  EXPECT_EQ(connect.reply, &socks5_connect_reply());
  EXPECT_FALSE(x.closed);
}

TEST(Socks5Handshake, MethodSelection) {
  ListenerAuth none;
  Exchange only_userpass;
  // Without credentials the listener takes method 0 alone, so a client that offers just method 2
  // gets 0xff, no acceptable method, and is closed.
  only_userpass.run(socks5(none), {bytes({0x05, 0x01, 0x02})});
  EXPECT_EQ(only_userpass.reply, bytes({0x05, 0xff}));
  EXPECT_EQ(only_userpass.failure(), "method negotiation failed");
  EXPECT_TRUE(only_userpass.closed);

  const auto auth = creds();
  Exchange only_none;
  only_none.run(socks5(auth), {bytes({0x05, 0x01, 0x00})});
  EXPECT_EQ(only_none.reply, bytes({0x05, 0xff}));
  EXPECT_EQ(only_none.failure(), "method negotiation failed");

  Exchange both;
  // With both methods on offer, a listener with credentials picks the password. The input ends
  // before the password message, so just the two selection bytes are compared.
  both.run(socks5(auth), {bytes({0x05, 0x02, 0x00, 0x02})});
  EXPECT_EQ(both.reply.substr(0, 2), bytes({0x05, 0x02}));
}

TEST(Socks5Handshake, PasswordAuthentication) {
  const auto auth = creds();
  Exchange good;
  good.run(socks5(auth), {bytes({0x05, 0x01, 0x02}) + auth_request("alice", "s3cret") + kConnectV4});
  // Two answers in a row: 05 02 selects the password method, 01 00 accepts the password.
  EXPECT_EQ(good.reply, bytes({0x05, 0x02, 0x01, 0x00}));
  EXPECT_EQ(std::get<AcceptedRequest::Connect>(good.accepted().value).identity, ClientIdentity::user("alice"));

  // A wrong password, a wrong name, empty strings, a wrong version and a cut message all give the
  // same 01 01 answer, so the reply doesn't tell the client which check failed. The last row
  // announces a 5-byte name and sends 2.
  const std::vector<std::string> refused = {
      auth_request("alice", "wrong"),
      auth_request("alicex", "s3cret"),
      auth_request("", ""),
      bytes({0x05}) + auth_request("alice", "s3cret").substr(1),  // sub-negotiation version 5
      bytes({0x01, 0x05}) + "al",                                   // cut short
  };
  for (const auto& sub : refused) {
    Exchange bad;
    bad.run(socks5(auth), {bytes({0x05, 0x01, 0x02}) + sub}, true);
    EXPECT_EQ(bad.reply, bytes({0x05, 0x02, 0x01, 0x01}));
    EXPECT_TRUE(bad.auth_failed());
    EXPECT_TRUE(bad.closed);
  }

  // 255 is the largest value a length byte can hold. It must be read as unsigned, or both fields
  // would be misread.
  const std::string long_user(255, 'u'), long_pass(255, 'p');
  const auto long_auth = ListenerAuth::credentials(core::SecretString(long_user), core::SecretString(long_pass));
  Exchange longest;
  longest.run(socks5(long_auth), {bytes({0x05, 0x01, 0x02}) + auth_request(long_user, long_pass) + kConnectV4});
  EXPECT_EQ(longest.reply, bytes({0x05, 0x02, 0x01, 0x00}));
  EXPECT_TRUE(longest.result->has_value());
}

TEST(Socks5Handshake, ReuseCacheSkipsAuthenticationForARememberedAddress) {
  const auto auth = ListenerAuth::credentials_with_reuse(core::SecretString("alice"), core::SecretString("s3cret"), cache());
  Exchange first;
  // This success records the client's address in the cache. The exchanges below reuse the same
  // auth object and so see that entry.
  first.run(socks5(auth), {bytes({0x05, 0x02, 0x00, 0x02}) + auth_request("alice", "s3cret") + kConnectV4});
  EXPECT_EQ(first.reply, bytes({0x05, 0x02, 0x01, 0x00}));

  Exchange again;
  // The same offer now gets method 0, and the request follows with no password message. The
  // identity is still "alice", taken from the earlier login.
  again.run(socks5(auth), {bytes({0x05, 0x02, 0x00, 0x02}) + kConnectV4});
  EXPECT_EQ(again.reply, bytes({0x05, 0x00}));
  EXPECT_EQ(std::get<AcceptedRequest::Connect>(again.accepted().value).identity, ClientIdentity::user("alice"));

  Exchange other_peer;
  // Another address isn't covered by the entry, so an offer of method 0 alone is refused. A client
  // whose address is unknown is treated the same way.
  other_peer.run(socks5(auth, core::parse_ip("127.0.0.2")), {bytes({0x05, 0x01, 0x00})});
  EXPECT_EQ(other_peer.reply, bytes({0x05, 0xff}));

  Exchange unknown_peer;
  unknown_peer.run(socks5(auth, std::nullopt), {bytes({0x05, 0x01, 0x00})});
  EXPECT_EQ(unknown_peer.reply, bytes({0x05, 0xff}));
}

TEST(Socks5Handshake, RequestErrors) {
  ListenerAuth none;
  const std::string greet = bytes({0x05, 0x01, 0x00});
  // Fields are checked as they arrive, so command 9 fails although nothing follows it. A cut
  // inside a run of bytes, such as the method list, an address or a name, reads "early eof". A cut
  // at a single-byte field or in the port reads "unexpected end of file". In the UTF-8 row, 0xc3
  // needs a continuation byte and 0x28 is not one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bytes({0x04, 0x01, 0x00}), "unsupported SOCKS version: 4"},
      {greet + bytes({0x04, 0x01}), "unsupported SOCKS version: 4"},
      {greet + bytes({0x05, 0x09}), "unsupported command: 9"},
      {greet + bytes({0x05, 0x01, 0x01}), "non-zero reserved byte: 1"},
      {greet + bytes({0x05, 0x01, 0x00, 0x02}), "unsupported address type: 2"},
      {greet + bytes({0x05, 0x01, 0x00, 0x03, 0x02, 0xc3, 0x28, 0, 80}),
       "malformed message: invalid domain: invalid utf-8 sequence of 1 bytes from index 0"},
      {greet + bytes({0x05, 0x01, 0x00, 0x01, 1, 2}), "IO error: early eof"},
      {greet + bytes({0x05, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0}), "IO error: unexpected end of file"},
      {greet + bytes({0x05, 0x01, 0x00, 0x03}), "IO error: unexpected end of file"},
      {greet + bytes({0x05, 0x01, 0x00, 0x03, 0x03, 'a'}), "IO error: early eof"},
      {greet + bytes({0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}), "IO error: early eof"},
      {greet + bytes({0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}),
       "IO error: unexpected end of file"},
      {greet + bytes({0x05, 0x01, 0x00}), "IO error: unexpected end of file"},
      {bytes({0x05, 0x03, 0x00}), "IO error: early eof"},
      {bytes({0x05}), "IO error: unexpected end of file"},
  };
  for (const auto& [input, want] : cases) {
    Exchange x;
    x.run(socks5(none), {input}, true);
    EXPECT_EQ(x.failure(), want) << want;
    EXPECT_TRUE(x.closed);
    // Only the method selection is ever written before the request fails.
    EXPECT_TRUE(x.reply.empty() || x.reply == bytes({0x05, 0x00})) << want;
  }
}

TEST(Socks5Handshake, DomainAndUdpAndBind) {
  ListenerAuth none;
  const std::string greet = bytes({0x05, 0x01, 0x00});
  Exchange empty_name;
  // A zero-length name is accepted in SOCKS5 and passed on as an empty domain; the SOCKS4a test
  // below refuses one.
  empty_name.run(socks5(none), {greet + bytes({0x05, 0x01, 0x00, 0x03, 0x00, 0x01, 0xbb})});
  auto& c = std::get<AcceptedRequest::Connect>(empty_name.accepted().value);
  EXPECT_TRUE(c.target.host.is_domain());
  EXPECT_EQ(c.target.host.domain_name(), "");
  EXPECT_EQ(c.target.port, 443);

  Exchange v6;
  v6.run(socks5(none), {greet + bytes({0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0x01, 0x01, 0xbb})});
  EXPECT_EQ(std::get<AcceptedRequest::Connect>(v6.accepted().value).target.to_string(), "[2001:db8::1]:443");

  Exchange spelled_ip;
  // A name made of digits and dots, here "1.2", stays a domain and is not parsed as an address.
  spelled_ip.run(socks5(none), {greet + bytes({0x05, 0x01, 0x00, 0x03, 0x03, '1', '.', '2', 0, 80})});
  EXPECT_TRUE(std::get<AcceptedRequest::Connect>(spelled_ip.accepted().value).target.host.is_domain());

  Exchange udp;
  udp.run(socks5(none), {greet + bytes({0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0})});
  auto& u = std::get<AcceptedRequest::UdpAssociate>(udp.accepted().value);
  ASSERT_TRUE(u.target);
  EXPECT_EQ(u.target->to_string(), "0.0.0.0:0");

  Exchange bind;
  // BIND is refused with an answer: code 7 and the requested address echoed back. That differs
  // from the unknown command 9 above, which ends the exchange with nothing written after the
  // method selection.
  bind.run(socks5(none), {greet + bytes({0x05, 0x02, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x01, 0x00, 0x50})});
  EXPECT_EQ(bind.reply, bytes({0x05, 0x00, 0x05, 0x07, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x01, 0x00, 0x50}));
  EXPECT_EQ(bind.failure(), "unsupported command: 2");
  EXPECT_TRUE(bind.closed);
}

// Port 0x1f90 is 8080, and both strings end in a zero byte. Leaving out the domain omits the
// field, while an empty domain still writes its terminator; the error cases need both forms.
std::string socks4_request(std::array<int, 4> ip, std::string_view user_id, std::optional<std::string_view> domain = {}) {
  std::string r = bytes({0x04, 0x01, 0x1f, 0x90, ip[0], ip[1], ip[2], ip[3]});
  r += user_id;
  r += '\0';
  if (domain) {
    r += *domain;
    r += '\0';
  }
  return r;
}

TEST(Socks4Handshake, PlainAndSocks4a) {
  ListenerAuth none;
  Exchange plain;
  plain.run(socks4(none), {socks4_request({192, 0, 2, 1}, "bob")});
  auto& c = std::get<AcceptedRequest::Connect>(plain.accepted().value);
  EXPECT_EQ(c.target.to_string(), "192.0.2.1:8080");
  EXPECT_EQ(c.identity, ClientIdentity::user_id("bob"));
  EXPECT_EQ(c.reply->protocol(), core::InboundProtocol::Socks4);
  EXPECT_EQ(c.reply, &socks4_connect_reply());
  // Acceptance writes nothing; the SOCKS4 answer is left to the reply object as well.
  EXPECT_TRUE(plain.reply.empty());

  Exchange anonymous;
  anonymous.run(socks4(none), {socks4_request({0, 0, 0, 0}, "")});
  auto& a = std::get<AcceptedRequest::Connect>(anonymous.accepted().value);
  EXPECT_EQ(a.target.to_string(), "0.0.0.0:8080");
  EXPECT_EQ(a.identity, ClientIdentity());

  Exchange named;
  named.run(socks4(none), {socks4_request({0, 0, 0, 1}, "", "Example.COM")});
  EXPECT_EQ(std::get<AcceptedRequest::Connect>(named.accepted().value).target.to_string(), "Example.COM:8080");

  Exchange longest;
  // A user ID of 255 bytes is the longest accepted; the error table has the 256-byte case.
  longest.run(socks4(none), {socks4_request({1, 2, 3, 4}, std::string(255, 'u'))});
  EXPECT_TRUE(longest.result->has_value());
}

TEST(Socks4Handshake, Errors) {
  ListenerAuth none;
  // Malformed SOCKS4 requests are closed without any reply bytes. The row that appends "exa" has a
  // name without its zero terminator, while the row with an empty domain has just the terminator,
  // and the two give different errors.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bytes({0x05, 0x01, 0, 80, 1, 2, 3, 4, 0}), "invalid SOCKS version: expected 0x04, got 0x05"},
      {bytes({0x04, 0x02, 0, 80, 1, 2, 3, 4, 0}), "unsupported command: 0x02 (only CONNECT is supported)"},
      {bytes({0x04, 0x01, 0, 80}), "IO error: early eof"},
      {socks4_request({1, 2, 3, 4}, std::string(256, 'u')), "user ID exceeds maximum length of 255 bytes"},
      {bytes({0x04, 0x01, 0, 80, 1, 2, 3, 4}) + "bo", "malformed request: unexpected EOF reading user ID"},
      {socks4_request({1, 2, 3, 4}, "\xff"), "malformed request: invalid UTF-8 in user ID"},
      {socks4_request({0, 0, 0, 1}, "", ""), "malformed request: empty domain in SOCKS4a request"},
      {socks4_request({0, 0, 0, 1}, "", std::string(256, 'd')), "domain name exceeds maximum length"},
      {socks4_request({0, 0, 0, 1}, "").append("exa"), "malformed request: unexpected EOF reading domain"},
      {socks4_request({0, 0, 0, 1}, "", "\xc3"), "malformed request: invalid UTF-8 in domain"},
  };
  for (const auto& [input, want] : cases) {
    Exchange x;
    x.run(socks4(none), {input}, true);
    EXPECT_EQ(x.failure(), want);
    EXPECT_TRUE(x.reply.empty()) << want;
    EXPECT_TRUE(x.closed);
  }
}

TEST(Socks4Handshake, PasswordListenerRefusesUnlessTheCacheRemembersTheClient) {
  const auto auth = creds();
  // Knowing the user name is not enough: SOCKS4 cannot prove the password.
  for (const auto* user_id : {"alice", "mallory", ""}) {
    Exchange x;
    x.run(socks4(auth), {socks4_request({1, 2, 3, 4}, user_id)});
    // 0x5b is 91, request rejected. Unlike a malformed request, a refused login does get an
    // answer.
    EXPECT_EQ(x.reply, bytes({0x00, 0x5b, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(x.auth_failed());
    EXPECT_TRUE(x.closed);
  }

  const auto reuse = ListenerAuth::credentials_with_reuse(core::SecretString("alice"), core::SecretString("s3cret"), cache());
  Exchange before;
  // The right user ID with an empty cache is still refused, so the success further down must come
  // from the SOCKS5 login in between.
  before.run(socks4(reuse), {socks4_request({1, 2, 3, 4}, "alice")});
  EXPECT_TRUE(before.auth_failed());

  Exchange proven;
  proven.run(socks5(reuse), {bytes({0x05, 0x01, 0x02}) + auth_request("alice", "s3cret") + kConnectV4});
  ASSERT_TRUE(proven.result->has_value());

  Exchange after;
  // The cache entry made over SOCKS5 also admits SOCKS4 from the same address. The user ID sent
  // here is ignored and the identity is the one that was proven.
  after.run(socks4(reuse), {socks4_request({1, 2, 3, 4}, "whoever")});
  EXPECT_TRUE(after.reply.empty());
  EXPECT_EQ(std::get<AcceptedRequest::Connect>(after.accepted().value).identity, ClientIdentity::user("alice"));
}

}  // namespace
}  // namespace oxbrow::protocol::socks
