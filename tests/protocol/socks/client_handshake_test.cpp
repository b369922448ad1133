/*
 * Drives the SOCKS5 and SOCKS4 client handshakes over an in-memory stream pair against a scripted
 * server, and compares the exact bytes sent, the error text and the first tunnel bytes. A test
 * describes the server as steps, each a byte count to read and a reply to write, and wraps the
 * client call in a small factory. exchange() runs both ends as coroutines on one io_context and
 * returns what each saw. The byte counts are part of the test: a step that expects more than the
 * client sends leaves both ends waiting for each other.
 */
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/duplex_stream.hpp"
#include "protocol/socks/client.hpp"

namespace oxbrow::protocol::socks {
namespace {

namespace net = boost::asio;
using Bytes = std::vector<uint8_t>;

// One exchange of a scripted server: read `expect` bytes, then answer `reply`.
struct Step {
  // Has to equal the length of the client's next message. Bytes beyond it stay in the stream and
  // are picked up by the next step or by the final drain.
  std::size_t expect;
  // May be shorter than a full protocol message, which is how the end-of-file cases are made.
  Bytes reply;
};

// What both ends saw in one exchange. E is the error type of the handshake under test, so SOCKS4
// and SOCKS5 share the same harness.
template <class E>
struct Outcome {
  // Stays empty if the handshake never finishes, which is different from holding an error.
  std::optional<core::Result<void, E>> result;
  // Every byte the client wrote, until it dropped the stream.
  Bytes received;
  // What the client reads through the stream after the handshake (the tunnel's first bytes).
  Bytes tunnel;
};

// Runs `handshake` against a server that plays `steps` and then closes its side.
template <class E, class Handshake>
Outcome<E> exchange(Handshake handshake, std::vector<Step> steps, Bytes after = {}) {
  // Both coroutines run inside run() on this thread, so they can share `out` without a lock, and
  // the parameters they hold by reference outlive them.
  net::io_context io;
  auto pair = core::make_duplex_pair(io.get_executor());
  Outcome<E> out;
  // Owns the server end of the pair. The init capture makes the lambda move-only, and `mutable`
  // lets it use the stream.
  net::co_spawn(io, [&, server = std::move(pair.second)]() mutable -> net::awaitable<void> {
    for (const auto& step : steps) {
      Bytes got(step.expect);
      // as_tuple turns a failed read into a value, so an early close by the client doesn't throw
      // out of the coroutine.
      auto [ec, n] = co_await net::async_read(server, net::buffer(got), net::as_tuple(net::use_awaitable));
      // Only the n bytes that arrived are kept. If the client closes early, the rest of `got` is
      // zero filler that would spoil the byte counts.
      out.received.insert(out.received.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec) co_return;
      co_await net::async_write(server, net::buffer(step.reply), net::as_tuple(net::use_awaitable));
    }
    // Sent straight after the last reply, so these bytes may already be waiting while the client
    // parses that reply. A client that reads past the end of the reply would swallow them.
    co_await net::async_write(server, net::buffer(after), net::as_tuple(net::use_awaitable));
    // Ends the server's sending side, which gives the client its end of file, both in a truncated
    // reply and after the tunnel bytes. Reading goes on below.
    co_await server.async_shutdown(net::as_tuple(net::use_awaitable));
    uint8_t buf[512];
    // Drains until the client closes, so bytes sent after the last step are counted too. The
    // "nothing is sent after the failure" checks depend on this.
    for (;;) {
      auto [ec, n] = co_await server.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      out.received.insert(out.received.end(), buf, buf + n);
      if (ec) co_return;
    }
  }, net::detached);
  net::co_spawn(io, [&, client = std::move(pair.first)]() mutable -> net::awaitable<void> {
    out.result.emplace(co_await handshake(client));
    // The tunnel is read only after a successful handshake; after a failure the stream is closed
    // at once.
    if (*out.result) {
      uint8_t buf[512];
      for (;;) {
        auto [ec, n] = co_await client.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
        out.tunnel.insert(out.tunnel.end(), buf, buf + n);
        if (ec) break;
      }
    }
    // Ends the server's drain loop. Without it that loop would keep waiting for input.
    client.close();
  }, net::detached);
  io.run();
  return out;
}

// Dereferences the parse result unchecked, so the text has to be a valid host and port.
core::TargetAddr target(std::string_view text) { return *core::TargetAddr::parse(text); }

core::HopCredentials creds(std::string_view user, std::string_view pass) {
  return core::HopCredentials{core::SecretString(user), core::SecretString(pass)};
}

// Builds the callable that exchange() runs. Target and credentials are captured by value, so they
// live as long as the callable, which exchange() holds until both coroutines are done.
auto socks5(core::TargetAddr to, std::optional<core::HopCredentials> credentials = std::nullopt) {
  return [to = std::move(to), credentials = std::move(credentials)](core::BoxedStream& s) {
    return socks5_client_connect(s, SocksAddr::from_target(to), credentials);
  };
}

// The user ID defaults to empty, which on the wire is just its terminating zero byte.
auto socks4(core::TargetAddr to, std::string user = {}) {
  return [to = std::move(to), user = std::move(user)](core::BoxedStream& s) {
    return socks4_client_connect(s, to, core::SecretString(user));
  };
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A successful SOCKS5 reply of ten bytes: version, code 0, reserved, address type 1, four address
// bytes and two port bytes.
const Bytes kOkReplyV4 = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

// The greeting is 3 bytes (version, one method, method 0) and the request 10. Port 80 goes out as
// 0x00 0x50, high byte first.
TEST(Socks5Client, ConnectsWithoutAuthenticationAndKeepsTunnelBytes) {
  auto out = exchange<Socks5Error>(socks5(target("10.0.0.1:80")),
                                   {{3, {0x05, 0x00}}, {10, kOkReplyV4}}, Bytes{'h', 'i'});
  ASSERT_TRUE(out.result && *out.result) << out.result->error();
  EXPECT_EQ(out.received, (Bytes{0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x01, 0x00, 0x50}));
  EXPECT_EQ(out.tunnel, (Bytes{'h', 'i'}));
}

// The request length depends on the address type: a name takes 4 + 1 + 11 + 2 = 18 bytes, an IPv6
// address 4 + 16 + 2 = 22. The comparisons skip the 3-byte greeting.
TEST(Socks5Client, DomainAndIpv6TargetsOnTheWire) {
  auto domain = exchange<Socks5Error>(socks5(target("example.org:443")), {{3, {0x05, 0x00}}, {18, kOkReplyV4}});
  ASSERT_TRUE(*domain.result);
  EXPECT_EQ(Bytes(domain.received.begin() + 3, domain.received.end()),
            concat({{0x05, 0x01, 0x00, 0x03, 11}, Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g'}, {0x01, 0xbb}}));
  auto v6 = exchange<Socks5Error>(socks5(target("[::1]:8080")), {{3, {0x05, 0x00}}, {22, kOkReplyV4}});
  ASSERT_TRUE(*v6.result);
  Bytes expected{0x05, 0x01, 0x00, 0x04};
  // Fifteen zero bytes, then the 0x01 inserted next completes ::1. The port follows as 0x1f90,
  // which is 8080.
  expected.resize(expected.size() + 15, 0);
  expected.insert(expected.end(), {0x01, 0x1f, 0x90});
  EXPECT_EQ(Bytes(v6.received.begin() + 3, v6.received.end()), expected);
}

// With credentials the greeting offers two methods and grows to 4 bytes. The login message is 1 +
// 1 + 4 + 1 + 2 = 9 bytes, so the first 13 bytes received cover both.
TEST(Socks5Client, UsernamePasswordSubNegotiation) {
  auto out = exchange<Socks5Error>(socks5(target("10.0.0.1:80"), creds("user", "pw")),
                                   {{4, {0x05, 0x02}}, {9, {0x01, 0x00}}, {10, kOkReplyV4}});
  ASSERT_TRUE(*out.result) << out.result->error();
  EXPECT_EQ(Bytes(out.received.begin(), out.received.begin() + 13),
            (Bytes{0x05, 0x02, 0x00, 0x02, 0x01, 4, 'u', 's', 'e', 'r', 2, 'p', 'w'}));

  // A server that picks "no authentication" gets the CONNECT request at once.
  auto skipped = exchange<Socks5Error>(socks5(target("10.0.0.1:80"), creds("user", "pw")),
                                       {{4, {0x05, 0x00}}, {10, kOkReplyV4}});
  ASSERT_TRUE(*skipped.result);
  // 4 greeting bytes plus 10 request bytes, with no login message in between. Byte 4 is therefore
  // the request's version 0x05; a login message would start with 0x01.
  EXPECT_EQ(skipped.received.size(), 14u);
  EXPECT_EQ(skipped.received[4], 0x05);
}

// Both lengths are always on the wire, so an empty password still takes one zero byte. The login
// message is then 4 bytes: version, 1, 'u', 0.
TEST(Socks5Client, EmptyPasswordStillSendsItsLength) {
  auto out = exchange<Socks5Error>(socks5(target("10.0.0.1:80"), creds("u", "")),
                                   {{4, {0x05, 0x02}}, {4, {0x01, 0x00}}, {10, kOkReplyV4}});
  ASSERT_TRUE(*out.result);
  EXPECT_EQ(Bytes(out.received.begin() + 4, out.received.begin() + 8), (Bytes{0x01, 1, 'u', 0}));
}

// One failing SOCKS5 handshake: what the client is given, how the server answers, and the exact
// error text expected.
struct FailCase {
  std::string name;
  std::optional<core::HopCredentials> credentials;
  core::TargetAddr to;
  std::vector<Step> steps;
  std::string error;
  // Bytes the client wrote in all: nothing is sent after the failure.
  std::size_t sent;
};

TEST(Socks5Client, Failures) {
  // One more than a single length byte can express. The same limit is tried below on the username
  // and the password.
  const std::string long_name(256, 'a');
  // `sent` tells how far the client got: 3 or 4 after the greeting, 9 after a login message with
  // "u" and "p" (4 + 5), 13 after the request (3 + 10). Oversized credentials or names stop at the
  // greeting, since they are refused before their message is written. In the end-of-file rows the
  // text depends on the read: a missing one-byte field gives "unexpected end of file", a longer
  // field cut short gives "early eof". In the UTF-8 rows the index counts from the start of the
  // name, so 'a', 0xff fails at index 1.
  const std::vector<FailCase> cases = {
      {"method 02 without credentials", std::nullopt, target("10.0.0.1:80"), {{3, {0x05, 0x02}}},
       "unsupported authentication method: 2", 3},
      {"no acceptable method", std::nullopt, target("10.0.0.1:80"), {{3, {0x05, 0xff}}}, "method negotiation failed", 3},
      {"other method", creds("u", "p"), target("10.0.0.1:80"), {{4, {0x05, 0x01}}}, "unsupported authentication method: 1", 4},
      {"greeting version", std::nullopt, target("10.0.0.1:80"), {{3, {0x04, 0x00}}}, "unsupported SOCKS version: 4", 3},
      {"auth rejected", creds("u", "p"), target("10.0.0.1:80"), {{4, {0x05, 0x02}}, {5, {0x01, 0x01}}},
       "authentication failed", 9},
      {"auth reply version", creds("u", "p"), target("10.0.0.1:80"), {{4, {0x05, 0x02}}, {5, {0x05, 0x00}}},
       "unsupported SOCKS version: 5", 9},
      {"username too long", creds(std::string(256, 'u'), "p"), target("10.0.0.1:80"), {{4, {0x05, 0x02}}},
       "credentials too long (max 255 bytes)", 4},
      {"password too long", creds("u", std::string(256, 'p')), target("10.0.0.1:80"), {{4, {0x05, 0x02}}},
       "credentials too long (max 255 bytes)", 4},
      {"domain too long", std::nullopt, core::TargetAddr{core::TargetHost::domain(long_name), 80}, {{3, {0x05, 0x00}}},
       "address too long", 3},
      {"reply code", std::nullopt, target("10.0.0.1:80"),
       {{3, {0x05, 0x00}}, {10, {0x05, 0x05, 0x00, 0x01, 1, 2, 3, 4, 0, 80}}},
       "connection failed: SOCKS5 server returned error: 0x05", 13},
      {"reply address type", std::nullopt, target("10.0.0.1:80"), {{3, {0x05, 0x00}}, {10, {0x05, 0x00, 0x00, 0x02}}},
       "unsupported address type: 2", 13},
      {"reply version", std::nullopt, target("10.0.0.1:80"), {{3, {0x05, 0x00}}, {10, {0x04, 0x00, 0x00, 0x01}}},
       "unsupported SOCKS version: 4", 13},
      {"reply domain not UTF-8", std::nullopt, target("10.0.0.1:80"),
       {{3, {0x05, 0x00}}, {10, {0x05, 0x00, 0x00, 0x03, 2, 0xc3, 0x28, 0, 80}}},
       "malformed message: invalid domain in reply: invalid utf-8 sequence of 1 bytes from index 0", 13},
      {"reply domain with a stray byte", std::nullopt, target("10.0.0.1:80"),
       {{3, {0x05, 0x00}}, {10, {0x05, 0x00, 0x00, 0x03, 2, 'a', 0xff, 0, 80}}},
       "malformed message: invalid domain in reply: invalid utf-8 sequence of 1 bytes from index 1", 13},
      {"reply domain cut inside a character", std::nullopt, target("10.0.0.1:80"),
       {{3, {0x05, 0x00}}, {10, {0x05, 0x00, 0x00, 0x03, 4, 'a', 'b', 0xe2, 0x82, 0, 80}}},
       "malformed message: invalid domain in reply: incomplete utf-8 byte sequence from index 2", 13},
      {"failure code before a bad reply domain", std::nullopt, target("10.0.0.1:80"),
       {{3, {0x05, 0x00}}, {10, {0x05, 0x01, 0x00, 0x03, 1, 0xff, 0, 80}}},
       "connection failed: SOCKS5 server returned error: 0x01", 13},
      {"eof in the address type", std::nullopt, target("10.0.0.1:80"), {{3, {0x05, 0x00}}, {10, {0x05, 0x00, 0x00}}},
       "IO error: unexpected end of file", 13},
      {"eof in the domain length", std::nullopt, target("10.0.0.1:80"),
       {{3, {0x05, 0x00}}, {10, {0x05, 0x00, 0x00, 0x03}}}, "IO error: unexpected end of file", 13},
      {"eof in the domain", std::nullopt, target("10.0.0.1:80"),
       {{3, {0x05, 0x00}}, {10, {0x05, 0x00, 0x00, 0x03, 3, 'a'}}}, "IO error: early eof", 13},
      {"eof in the bound port", std::nullopt, target("10.0.0.1:80"),
       {{3, {0x05, 0x00}}, {10, {0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}}},
       "IO error: early eof", 13},
      {"eof in a one-byte field", std::nullopt, target("10.0.0.1:80"), {{3, {0x05}}},
       "IO error: unexpected end of file", 3},
      {"eof in the bound address", std::nullopt, target("10.0.0.1:80"), {{3, {0x05, 0x00}}, {10, {0x05, 0x00, 0x00, 0x01, 1}}},
       "IO error: early eof", 13},
  };
  for (const auto& c : cases) {
    auto out = exchange<Socks5Error>(socks5(c.to, c.credentials), c.steps);
    // Checked on its own first, because reading the error of an empty optional would be undefined.
    ASSERT_TRUE(out.result) << c.name;
    ASSERT_FALSE(*out.result) << c.name;
    EXPECT_EQ(out.result->error().to_string(), c.error) << c.name;
    EXPECT_EQ(out.received.size(), c.sent) << c.name;
  }
}

// Replies with other address types and lengths must be read to their last byte even though the
// handshake only reports success. A byte left over would show up in front of the tunnel data.
TEST(Socks5Client, ReplyVariantsThatSucceed) {
  const std::vector<Bytes> replies = {
      {0x05, 0x00, 0x07, 0x01, 1, 2, 3, 4, 0, 80},  // reserved byte ignored
      {0x05, 0x00, 0x00, 0x03, 0, 0, 0},             // empty name, port 0
      {0x05, 0x00, 0x00, 0x03, 3, 'a', 'b', 'c', 1, 0},
      concat({{0x05, 0x00, 0x00, 0x04}, Bytes(16, 0), {0, 0}}),
  };
  for (const auto& reply : replies) {
    // A single marker byte follows each reply. Reading too little of the reply puts extra bytes
    // before it, and reading too much loses it.
    auto out = exchange<Socks5Error>(socks5(target("10.0.0.1:80")), {{3, {0x05, 0x00}}, {10, reply}}, Bytes{'x'});
    ASSERT_TRUE(*out.result) << out.result->error();
    // The whole reply was consumed: the next byte read is the tunnel's.
    EXPECT_EQ(out.tunnel, Bytes{'x'});
  }
}

TEST(Socks4Client, RequestForms) {
  // A SOCKS4 reply is 8 bytes: a zero, the status 0x5a for granted, then a port and an address.
  // Those last six are arbitrary here, and the handshake still succeeds.
  const Bytes granted = {0x00, 0x5a, 1, 2, 3, 4, 5, 6};
  // 10 bytes: version, command, two port bytes, four address bytes, then the user ID "u" and its
  // terminating zero. The port comes before the address, unlike in SOCKS5.
  auto v4 = exchange<Socks4Error>(socks4(target("10.0.0.1:80"), "u"), {{10, granted}}, Bytes{'t'});
  ASSERT_TRUE(*v4.result) << v4.result->error();
  EXPECT_EQ(v4.received, (Bytes{0x04, 0x01, 0x00, 0x50, 0x0a, 0x00, 0x00, 0x01, 'u', 0x00}));
  EXPECT_EQ(v4.tunnel, Bytes{'t'});

  auto domain = exchange<Socks4Error>(socks4(target("example.org:443")), {{21, granted}});
  ASSERT_TRUE(*domain.result);
  EXPECT_EQ(domain.received, concat({{0x04, 0x01, 0x01, 0xbb, 0, 0, 0, 1, 0},
                                     Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g'}, {0}}));
}

TEST(Socks4Client, Failures) {
  // Like FailCase, but SOCKS4 carries just a user ID, so no credentials pair is needed.
  struct Case {
    core::TargetAddr to;
    std::string user;
    std::vector<Step> steps;
    std::string error;
    std::size_t sent;
  };
  // The first three rows have no steps and expect 0 bytes sent: an IPv6 target, a long user ID and
  // a long name are refused before anything is written. The others send 9 bytes, the 8-byte header
  // plus the terminator of an empty user ID, and fail on the reply. The last reply has 7 of its 8
  // bytes, so the read hits the end of the stream.
  const std::vector<Case> cases = {
      {target("[::1]:80"), "", {}, "unsupported address type for SOCKS4", 0},
      {target("10.0.0.1:80"), std::string(256, 'u'), {}, "user ID exceeds maximum length of 255 bytes", 0},
      {core::TargetAddr{core::TargetHost::domain(std::string(256, 'd')), 80}, "", {}, "domain name exceeds maximum length", 0},
      {target("10.0.0.1:80"), "", {{9, {0x00, 0x5b, 0, 0, 0, 0, 0, 0}}}, "connection failed: failed to connect to target", 9},
      {target("10.0.0.1:80"), "", {{9, {0x00, 0x5c, 0, 0, 0, 0, 0, 0}}}, "connection failed: no identifying userid accepted", 9},
      {target("10.0.0.1:80"), "", {{9, {0x00, 0x5d, 0, 0, 0, 0, 0, 0}}}, "connection failed: different userid than expected", 9},
      {target("10.0.0.1:80"), "", {{9, {0x00, 0x10, 0, 0, 0, 0, 0, 0}}}, "unknown reply status: 16", 9},
      {target("10.0.0.1:80"), "", {{9, {0x04, 0x5a, 0, 0, 0, 0, 0, 0}}}, "invalid SOCKS version: expected 0x04, got 0x04", 9},
      {target("10.0.0.1:80"), "", {{9, {0x00, 0x5a, 0, 0, 0, 0, 0}}}, "IO error: early eof", 9},
  };
  for (const auto& c : cases) {
    auto out = exchange<Socks4Error>(socks4(c.to, c.user), c.steps);
    ASSERT_FALSE(*out.result) << c.error;
    EXPECT_EQ(out.result->error().to_string(), c.error);
    // Counts what the server drained up to the close, so a partial request written before a
    // refusal would be noticed.
    EXPECT_EQ(out.received.size(), c.sent) << c.error;
  }
}

}  // namespace
}  // namespace oxbrow::protocol::socks
