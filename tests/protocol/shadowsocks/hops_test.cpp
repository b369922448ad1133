/*
 * Runs the outgoing Shadowsocks and SSR hop handlers over in-memory stream pairs. A handler gets
 * one end and performs its handshake for kTarget; the test holds the other end and either decrypts
 * the raw bytes itself, answers with canned replies, or passes it to the matching accept function.
 * The run helper drives each test coroutine on its own io_context, and read_n returns whatever
 * arrived before the end of input. Counters are compared after run returns, when the coroutine's
 * streams are gone.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/duplex_stream.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/hop.hpp"
#include "protocol/shadowsocks/stream.hpp"
#include "support/exchange.hpp"
#include "protocol/shadowsocks/accept.hpp"

namespace oxbrow::protocol::shadowsocks {
namespace {

namespace net = boost::asio;
using inbound::AcceptedRequest;

using test_support::bytes;
using namespace boost::asio::experimental::awaitable_operators;

// The method name takes the first credential slot and the password the second, with a password
// default that matches the listener settings below. The endpoint is not dialled, as the handshake
// receives a ready stream.
core::Hop ss_hop(std::string method, std::string password = "pw") {
  core::Hop hop;
  hop.protocols = {core::ProtocolKind::Shadowsocks};
  hop.endpoint = {"127.0.0.1", 8388};
  hop.credentials = core::HopCredentials{core::SecretString(method), core::SecretString(password)};
  return hop;
}

core::Hop ssr_hop(std::vector<std::string> plugins, std::optional<std::string> prefix = std::nullopt) {
  core::Hop hop;
  hop.protocols = {core::ProtocolKind::ShadowsocksR};
  hop.endpoint = {"127.0.0.1", 8388};
  hop.plugins = std::move(plugins);
  // The SSR prefix travels in the hop's fragment; an SSR hop here sets no credentials.
  hop.fragment = std::move(prefix);
  return hop;
}

// As an address header this is seven bytes, 1 10 1 2 3 1 0xBB, which explains the sizes checked
// below.
const core::TargetAddr kTarget = core::TargetAddr::parse("10.1.2.3:443").value();

// The coroutine reads its captures from the lambda stored in body, so body has to live until
// io.run() returns; taking it by value and running here ensures that. An exception is thrown again
// from the completion handler, so it leaves io.run() and fails the test.
void run(net::io_context& io, std::function<net::awaitable<void>()> body) {
  net::co_spawn(io, body(), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
}

net::awaitable<std::string> read_n(core::BoxedStream& s, std::size_t n) {
  std::string out(n, '\0');
  // The tuple form returns the error instead of throwing, so an early end of input gives a shorter
  // string that the caller can compare.
  auto [ec, got] = co_await net::async_read(s, net::buffer(out), net::as_tuple(net::use_awaitable));
  out.resize(got);
  co_return out;
}

TEST(ShadowsocksHop, SendsSaltAndSealedAddressThenChunksFromNonceTwo) {
  net::io_context io;
  auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
  auto counters = std::make_shared<protocol::shadowsocks::ShadowsocksStats>();
  ShadowsocksHopHandler handler(counters);
  const core::Hop hop_spec = ss_hop("aes-128-gcm");
  run(io, [&]() -> net::awaitable<void> {
    auto tunnel = co_await handler.handshake(std::move(pair.first), kTarget, hop_spec, 0);
    EXPECT_TRUE(tunnel);
    // 16 salt bytes, an 18-byte length block, 7 address bytes and a 16-byte tag. They arrive
    // before any data is written to the tunnel.
    std::string first = co_await read_n(pair.second, 57);
    EXPECT_EQ(first.size(), 57u);
    co_await net::async_write(*tunnel, net::buffer(std::string("ping")), net::use_awaitable);
    std::string chunk = co_await read_n(pair.second, 18 + 4 + 16);

    // The salt is taken from the wire, as a real server would do it, and yields the key together
    // with the shared password.
    const std::vector<uint8_t> salt(first.begin(), first.begin() + 16);
    const auto key = derive_subkey_from_password(ShadowsocksMethod::Aes128Gcm, as_bytes("pw"), salt);
    auto cipher = AeadCipher::create(ShadowsocksMethod::Aes128Gcm, key.bytes()).value();
    // Joining the handshake bytes and the later chunk without the salt gives one run of blocks,
    // whose nonces must continue across the two writes.
    std::vector<uint8_t> wire(first.begin() + 16, first.end());
    wire.insert(wire.end(), chunk.begin(), chunk.end());
    std::vector<std::vector<uint8_t>> blocks;
    std::size_t at = 0;
    for (uint64_t nonce = 0; nonce < 4; ++nonce) {
      // Even nonces open length blocks of 18 bytes. Odd ones open the payload just announced plus
      // its tag: a length block of 0 7 gives 7 + 16 = 23.
      const std::size_t size = nonce % 2 == 0 ? 18 : blocks.back()[0] * 256 + blocks.back()[1] + 16;
      auto opened = cipher.open_in_place(NonceCounter(nonce).bytes(), std::span(wire).subspan(at, size));
      EXPECT_TRUE(opened) << nonce;
      // Going on would index blocks that do not exist. A fatal gtest assertion cannot be used
      // here, because it expands to a plain return, which a coroutine does not allow.
      if (!opened) co_return;
      blocks.emplace_back(opened->begin(), opened->end());
      at += size;
    }
    // Port 443 is 1 * 256 + 0xBB.
    EXPECT_EQ(blocks[1], (std::vector<uint8_t>{1, 10, 1, 2, 3, 1, 0xBB}));
    EXPECT_EQ(std::string(blocks[3].begin(), blocks[3].end()), "ping");
    // The flow counts as active while tunnel is in scope.
    EXPECT_EQ(counters->active_flows.load(), 1u);
  });
  // The flow's level falls with its stream.
  EXPECT_EQ(counters->upstream_sessions_total.load(), 1u);
  EXPECT_EQ(counters->active_flows.load(), 0u);
  // An outgoing hop counts as an upstream session and a flow, not as an accepted session.
  EXPECT_EQ(counters->sessions_active.load(), 0u);
}

TEST(ShadowsocksHop, RefusesBeforeSendingAnything) {
  struct Case {
    core::Hop hop;
    std::string error;
    uint64_t rejects;
  };
  core::Hop no_credentials = ss_hop("aes-128-gcm");
  // Starts from a valid hop, so the missing credentials are the only reason for refusal.
  no_credentials.credentials.reset();
  const std::vector<Case> cases = {
      {ss_hop("rc4-md5"),
       "legacy stream cipher 'rc4-md5' is not supported; use an AEAD method (aes-128-gcm, aes-256-gcm, "
       "chacha20-ietf-poly1305)",
       1},
      {no_credentials, "shadowsocks requires credentials (method:password)", 0},
  };
  for (const auto& c : cases) {
    net::io_context io;
    auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
    auto counters = std::make_shared<protocol::shadowsocks::ShadowsocksStats>();
    ShadowsocksHopHandler handler(counters);
    std::string received;
    run(io, [&]() -> net::awaitable<void> {
      auto tunnel = co_await handler.handshake(std::move(pair.first), kTarget, c.hop, 0);
      EXPECT_FALSE(tunnel);
      // The error may be read only when there is no tunnel, so an unexpected success is reported
      // by the check above instead.
      if (!tunnel) {
        EXPECT_EQ(tunnel.error().to_string(), c.error);
      }
      // The handshake owned the other end, so after the refusal this read meets the end of input.
      // One byte is enough to ask for: anything sent before the refusal would show up here.
      received = co_await read_n(pair.second, 1);
    });
    EXPECT_EQ(received, "");
    EXPECT_EQ(counters->unsupported_method_rejects.load(), c.rejects);
  }
}

// Our hop against our listener, both ways, for every method and an upper-case name.
TEST(ShadowsocksHop, TalksToTheAcceptSide) {
  for (const char* method : {"aes-128-gcm", "AES-192-GCM", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    net::io_context io;
    auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
    ShadowsocksHopHandler handler(nullptr);
    // The listener gets the same spelling of the method as the hop, so upper case is tested on
    // both sides.
    ShadowsocksListenerSettings settings{method, core::SecretString("pw"), {}, {}};
    // Both sizes exceed the 16383 bytes of one chunk, so each direction needs several: at least 3
    // up and 5 down.
    const std::string up(40000, 'u');
    const std::string down(70000, 'd');
    const core::Hop hop_spec = ss_hop(method);
    run(io, [&]() -> net::awaitable<void> {
      auto tunnel = co_await handler.handshake(std::move(pair.first), kTarget, hop_spec, 0);
      // The hop does not wait for an answer, so data can be written before the listener starts.
      // The pair must buffer all of it, since nobody reads the other end until this write
      // completes.
      co_await net::async_write(*tunnel, net::buffer(up), net::use_awaitable);
      auto accepted = co_await accept_shadowsocks(std::move(pair.second), settings, nullptr);
      EXPECT_TRUE(accepted) << method;
      if (!accepted) co_return;
      auto& connect = std::get<AcceptedRequest::Connect>(accepted->value);
      EXPECT_EQ(connect.target, kTarget);
      EXPECT_EQ(co_await read_n(connect.stream, up.size()), up);
      // The reply direction is written and read in turn by the same coroutine, so it relies on
      // that buffering too.
      co_await net::async_write(connect.stream, net::buffer(down), net::use_awaitable);
      EXPECT_EQ(co_await read_n(*tunnel, down.size()), down);
    });
  }
}

TEST(ShadowsocksRHop, TalksToTheAcceptSideThroughEveryPlugin) {
  net::io_context io;
  auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
  ShadowsocksRHopHandler handler;
  // All four plugins are stacked at once, and both sides get the same names in the same order
  // along with the same prefix.
  const std::vector<std::string> plugins = {"http_simple", "tls1.2_ticket_auth", "verify_simple", "verify_deflate"};
  ShadowsocksListenerSettings settings{"ssr", core::SecretString(), plugins, std::string("prefix")};
  const std::string up(50000, 'u');
  const core::Hop hop_spec = ssr_hop(plugins, "prefix");
  run(io, [&]() -> net::awaitable<void> {
    // The two sides must run together: the SSR handshake waits for the listener's replies, so
    // awaiting it alone first would hang. The && operator resumes when both have finished and
    // gives both results.
    auto [hop, accept] = co_await (handler.handshake(std::move(pair.first), kTarget, hop_spec, 0) &&
                                   accept_ssr(std::move(pair.second), settings));
    EXPECT_TRUE(hop);
    // The error is read only on failure, as a successful result has none.
    EXPECT_TRUE(accept) << (accept ? "" : accept.error().to_string());
    if (!hop || !accept) co_return;
    auto& connect = std::get<AcceptedRequest::Connect>(accept->value);
    EXPECT_EQ(connect.target, kTarget);
    co_await net::async_write(*hop, net::buffer(up), net::use_awaitable);
    EXPECT_EQ(co_await read_n(connect.stream, up.size()), up);
    co_await net::async_write(connect.stream, net::buffer(up), net::use_awaitable);
    EXPECT_EQ(co_await read_n(*hop, up.size()), up);
  });
}

TEST(ShadowsocksRHop, TlsTicketReplies) {
  struct Case {
    std::string reply;
    std::string error;
  };
  // The reply must carry version 3 3, while the hello goes out with 3 1. An empty body is
  // accepted. The third row announces 0x4001, or 16385 bytes, and is refused from the header
  // alone, so no body has to be supplied.
  const std::vector<Case> cases = {
      {bytes({0x16, 3, 3, 0, 0}), ""},
      {bytes({0x16, 3, 1, 0, 0}), "invalid tls1.2_ticket_auth response"},
      {bytes({0x16, 3, 3, 0x40, 0x01}), "frame too large"},
      {bytes({0x16, 3}), "IO error: early eof"},
  };
  for (const auto& c : cases) {
    net::io_context io;
    auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
    ShadowsocksRHopHandler handler;
    std::string hello;
    const core::Hop hop_spec = ssr_hop({"tls1.2_ticket_auth"});
    run(io, [&]() -> net::awaitable<void> {
      // The reply is queued before the handshake starts, so one coroutine can play both sides.
      co_await net::async_write(pair.second, net::buffer(c.reply), net::use_awaitable);
      // A reply shorter than the 5-byte header needs an end of input, or the handshake would keep
      // waiting for the rest.
      if (c.reply.size() < 5) co_await pair.second.async_shutdown(net::use_awaitable);
      auto hop = co_await handler.handshake(std::move(pair.first), kTarget, hop_spec, 0);
      // Success maps to the empty string, which is what the accepted row lists as its error.
      EXPECT_EQ(hop ? std::string() : hop.error().to_string(), c.error);
      // The hello is a 5-byte header and a 32-byte body, the 0x20 checked below. It is sent before
      // the reply is judged, so it is there in the failing rows as well.
      hello = co_await read_n(pair.second, 37);
    });
    EXPECT_EQ(hello.substr(0, 8), bytes({0x16, 3, 1, 0, 0x20, 1, 0, 0x1C}));
  }
}

}  // namespace
}  // namespace oxbrow::protocol::shadowsocks
