/*
 * Feeds raw request bytes to accept_http_request and examines what it yields: a CONNECT, a forward
 * session or an error. Exchange plays the client; each run sends its chunks, after which the test
 * looks at the result, the bytes written back and whether the connection was closed. The tests
 * cover tunnelled bytes, size limits, authentication with its reuse cache, and the handover of
 * request bodies.
 */
#include "protocol/http/accept.hpp"

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "protocol/http/forward_session.hpp"
#include "protocol/http/reply.hpp"
#include "support/exchange.hpp"

namespace oxbrow::protocol::http {
namespace {

using inbound::AcceptedRequest;
using inbound::AuthReuseCache;
using inbound::ListenerAuth;

using inbound::ClientIdentity;
using test_support::Exchange;

const std::optional<core::IpAddr> kPeer = core::parse_ip("127.0.0.1");

// Captures auth by reference, so the ListenerAuth has to outlive the run; the peer address is
// copied.
test_support::ServerOp http(const ListenerAuth& auth, std::optional<core::IpAddr> peer = kPeer) {
  return [&auth, peer](core::BoxedStream s) { return accept_http_request(std::move(s), auth, peer); };
}

ListenerAuth creds() { return ListenerAuth::credentials(core::SecretString("alice"), core::SecretString("s3cret")); }

// Yields one complete header line; the caller still adds the blank line that ends the head.
std::string basic(std::string_view user_pass) { return "Proxy-Authorization: Basic " + core::base64_encode(user_pass) + "\r\n"; }

// Compared byte for byte, so any change to the refusal shows up here.
const std::string k407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"oxbrow\"\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

TEST(HttpAccept, ConnectKeepsTheBytesReadAhead) {
  ListenerAuth none;
  Exchange x;
  // The bytes after the blank line arrive in the same chunk as the head. There are 12 of them, 3
  // escaped and 9 of text, and the accepted stream must return them before anything newer.
  x.run(http(none), {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n\x16\x03\x01tls-hello"});
  auto& c = std::get<AcceptedRequest::Connect>(x.accepted().value);
  EXPECT_EQ(c.target.to_string(), "example.com:443");
  EXPECT_EQ(c.reply->protocol(), core::InboundProtocol::Http);
  // Compares addresses: the reply is the one shared object, not a copy.
  EXPECT_EQ(c.reply, &connect_reply());
  EXPECT_EQ(c.identity, ClientIdentity());
  // Accepting a CONNECT writes nothing; answering is left to the reply object.
  EXPECT_TRUE(x.reply.empty());
  EXPECT_EQ(x.read_from(c.stream, 12), "\x16\x03\x01tls-hello");
  x.send_more("later");
  EXPECT_EQ(x.read_from(c.stream, 5), "later");
}

TEST(HttpAccept, MethodCaseAndConnectVersion) {
  ListenerAuth none;
  for (const auto* method : {"connect", "CONNECT", "Connect"}) {
    Exchange x;
    // A CONNECT passes with HTTP/2.0 in its request line, whereas ForwardErrors shows a forward
    // request being refused for HTTP/1.2.
    x.run(http(none), {std::string(method) + " [2001:db8::1]:443 HTTP/2.0\r\n\r\n"});
    EXPECT_EQ(std::get<AcceptedRequest::Connect>(x.accepted().value).target.to_string(), "[2001:db8::1]:443");
  }
  Exchange two;
  two.run(http(none), {"CONNECT example.com:443\r\n\r\n"});
  EXPECT_EQ(two.failure(), "malformed request: expected 3 parts in request line, got 2");
  Exchange bad_authority;
  bad_authority.run(http(none), {"CONNECT example.com HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(bad_authority.failure(), "target address parse error: missing port in authority");
  Exchange nul;
  // The explicit length of 28 keeps the text after the NUL, where a plain literal would end.
  nul.run(http(none), {std::string("CONNECT a\0b:443 HTTP/1.1\r\n\r\n", 28)});
  EXPECT_EQ(nul.failure(), "target address parse error: invalid character in authority");
  EXPECT_TRUE(nul.reply.empty());
}

TEST(HttpAccept, HeadLimits) {
  ListenerAuth none;
  // Pads one header so that the whole head, including the final 4 bytes, has the given size. The
  // text before the padding is 41 bytes, so 32768 needs 32723 letters.
  auto head_of_size = [](std::size_t size) {
    std::string head = "CONNECT example.com:443 HTTP/1.1\r\nX-Pad: ";
    head += std::string(size - head.size() - 4, 'a');
    return head + "\r\n\r\n";
  };
  Exchange fits;
  fits.run(http(none), {head_of_size(32768)});
  EXPECT_TRUE(fits.result->has_value());
  Exchange over;
  // One byte past the largest head that is accepted.
  over.run(http(none), {head_of_size(32769)});
  EXPECT_EQ(over.failure(), "header too large");
  EXPECT_TRUE(over.reply.empty());

  auto with_headers = [](int n) {
    std::string head = "CONNECT example.com:443 HTTP/1.1\r\n";
    for (int i = 0; i < n; ++i) head += "X: y\r\n";
    return head + "\r\n";
  };
  Exchange most;
  // With the request line and the blank line, 126 headers make 128 lines; one more header is
  // refused.
  most.run(http(none), {with_headers(126)});
  EXPECT_TRUE(most.result->has_value());
  Exchange too_many;
  too_many.run(http(none), {with_headers(127)});
  EXPECT_EQ(too_many.failure(), "too many header lines");

  Exchange eof;
  // The last argument ends the client's input, so the unfinished header is an error and not a wait
  // for more.
  eof.run(http(none), {"CONNECT example.com:443 HTTP/1.1\r\nX: y"}, true);
  EXPECT_EQ(eof.failure(), "malformed request: unexpected EOF reading request");
}

TEST(HttpAccept, ProxyAuthentication) {
  const auto auth = creds();
  const std::string connect = "CONNECT example.com:443 HTTP/1.1\r\n";
  // In order: no header, wrong password, wrong user, a lower-case scheme, and a correct header
  // followed by a wrong or an undecodable one. The last two fail because the last header decides a
  // CONNECT.
  const std::vector<std::string> refused = {
      connect + "\r\n",
      connect + basic("alice:wrong") + "\r\n",
      connect + basic("bob:s3cret") + "\r\n",
      connect + "Proxy-Authorization: basic " + core::base64_encode("alice:s3cret") + "\r\n\r\n",
      connect + basic("alice:s3cret") + basic("alice:wrong") + "\r\n",
      connect + basic("alice:s3cret") + "Proxy-Authorization: Basic !!\r\n\r\n",
  };
  for (const auto& head : refused) {
    Exchange x;
    x.run(http(auth), {head});
    // The refusal is identical in all these cases, so the client does not learn which part was
    // wrong.
    EXPECT_EQ(x.reply, k407) << head;
    EXPECT_TRUE(x.auth_failed());
    EXPECT_TRUE(x.closed);
  }
  Exchange ok;
  // The header's name matches in any case, unlike the scheme, whose lower-case form is refused
  // above.
  ok.run(http(auth), {connect + "PROXY-AUTHORIZATION: Basic " + core::base64_encode("alice:s3cret") + "\r\n\r\n"});
  EXPECT_EQ(std::get<AcceptedRequest::Connect>(ok.accepted().value).identity, ClientIdentity::user("alice"));
  EXPECT_TRUE(ok.reply.empty());

  // The last header decides a CONNECT, the first a forward request.
  const std::string wrong_then_right = basic("alice:wrong") + basic("alice:s3cret");
  Exchange connect_last;
  connect_last.run(http(auth), {connect + wrong_then_right + "\r\n"});
  EXPECT_TRUE(connect_last.result->has_value());
  Exchange forward_first;
  forward_first.run(http(auth), {"GET http://example.com/ HTTP/1.1\r\n" + wrong_then_right + "\r\n"});
  EXPECT_EQ(forward_first.reply, k407);
  EXPECT_TRUE(forward_first.auth_failed());
}

TEST(HttpAccept, ReuseCacheRemembersTheAddress) {
  // The cache lives in auth and is shared by the separate connections below. It is keyed by peer
  // address, which http() sets to kPeer by default.
  const auto auth = ListenerAuth::credentials_with_reuse(core::SecretString("alice"), core::SecretString("s3cret"),
                                                         std::make_shared<AuthReuseCache>(std::chrono::seconds(60)));
  const std::string bare = "CONNECT example.com:443 HTTP/1.1\r\n\r\n";
  Exchange before;
  before.run(http(auth), {bare});
  EXPECT_EQ(before.reply, k407);
  Exchange login;
  // Logging in with a forward request also counts for the later CONNECT that carries no
  // credentials.
  login.run(http(auth), {"GET http://example.com/ HTTP/1.1\r\n" + basic("alice:s3cret") + "\r\n"});
  EXPECT_TRUE(login.result->has_value());
  Exchange after;
  after.run(http(auth), {bare});
  EXPECT_EQ(std::get<AcceptedRequest::Connect>(after.accepted().value).identity, ClientIdentity::user("alice"));
  Exchange unknown_peer;
  // Without a peer address there is nothing to look up, so the earlier login does not help.
  unknown_peer.run(http(auth, std::nullopt), {bare});
  EXPECT_EQ(unknown_peer.reply, k407);
}

TEST(HttpAccept, ForwardRequestIsHandedOnWithItsBody) {
  ListenerAuth none;
  Exchange x;
  x.run(http(none), {"POST http://example.com:8080/submit?q=1 HTTP/1.1\r\nHost: example.com\r\n"
                     "Proxy-Authorization: Basic eDp5\r\nContent-Length: 5\r\n\r\nhello",
                     "GET http://example.com/next HTTP/1.1\r\n\r\n"});
  auto& forward = std::get<AcceptedRequest::Forward>(x.accepted().value);
  // Only a view of the session; forward keeps owning it.
  auto* session = dynamic_cast<HttpForwardSession*>(forward.session.get());
  ASSERT_NE(session, nullptr);
  auto& f = *session;
  EXPECT_EQ(f.request.method, "POST");
  EXPECT_EQ(f.request.path, "/submit?q=1");
  EXPECT_EQ(f.request.target.to_string(), "example.com:8080");
  EXPECT_EQ(f.request.content_length, 5u);
  // Credentials meant for the proxy must not travel on, even where the listener asks for none.
  for (const auto& [name, value] : f.request.headers) EXPECT_NE(name, "Proxy-Authorization");
  EXPECT_EQ(forward.identity, ClientIdentity());
  // Body and the next request follow in order, whatever the first reader took ahead.
  core::BoxedStream body = core::BoxedStream::box(std::move(f.stream));
  // 45 is the 5-byte body plus the 40 bytes of the second request.
  EXPECT_EQ(x.read_from(body, 45), "helloGET http://example.com/next HTTP/1.1\r\n\r\n");
}

TEST(HttpAccept, ForwardErrors) {
  const auto auth = creds();
  Exchange origin_form;
  // The credentials are correct, so the failure can only come from the missing absolute URI.
  origin_form.run(http(auth), {"GET / HTTP/1.1\r\n" + basic("alice:s3cret") + "\r\n"});
  EXPECT_EQ(origin_form.failure(), "malformed request: absolute URI required, got: /");
  EXPECT_TRUE(origin_form.reply.empty());
  EXPECT_TRUE(origin_form.closed);
  ListenerAuth none;
  Exchange version;
  version.run(http(none), {"GET http://h/ HTTP/1.2\r\n\r\n"});
  EXPECT_EQ(version.failure(), "malformed request: unsupported HTTP version: HTTP/1.2");
}

}  // namespace
}  // namespace oxbrow::protocol::http
