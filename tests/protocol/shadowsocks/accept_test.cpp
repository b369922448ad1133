/*
 * Plays a client against accept_shadowsocks and accept_ssr, feeding hand-built wire bytes and
 * checking the target, the data handed on, the reply or the exact error text. The AEAD tests seal
 * their input with first_chunk, whose default password matches the one in settings, so passing
 * another password is how a key mismatch is made. Exchange runs the accept call on those pieces
 * and keeps its outcome, read through accepted() on success and failure() on refusal. Counters are
 * shared with the session's stream, so their levels depend on how long that stream lives.
 */
#include <gtest/gtest.h>

#include "protocol/shadowsocks/stats.hpp"
#include "protocol/shadowsocks/address.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/plugin.hpp"
#include "support/exchange.hpp"
#include "protocol/shadowsocks/accept.hpp"

namespace oxbrow::protocol::shadowsocks {
namespace {

using inbound::AcceptedRequest;
using test_support::bytes;
using test_support::Exchange;

// The password is fixed to "pw", the default of first_chunk, so both sides derive the same key
// unless a test passes another one. SSR tests also set plugins and, where needed, the prefix
// expected ahead of the address.
ShadowsocksListenerSettings settings(std::string method, std::vector<std::string> plugins = {},
                                     std::optional<std::string> prefix = std::nullopt) {
  return {std::move(method), core::SecretString("pw"), std::move(plugins), std::move(prefix)};
}

std::string text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// What a client of `password` sends first: its salt and one chunk of `plaintext`.
std::string first_chunk(std::string_view plaintext, std::string_view password = "pw", std::size_t announce = 0) {
  const auto method = ShadowsocksMethod::Aes128Gcm;
  // The buffer holds just the 16-byte salt at this point, which is why it can serve as the salt
  // for the subkey below. Derivation has to come before the chunk is appended.
  std::vector<uint8_t> wire(16, 0x42);
  auto cipher = AeadCipher::create(method, derive_subkey_from_password(method, as_bytes(password), wire).bytes()).value();
  // The zero nonce seals the length block and the next nonce seals the payload block, both
  // appended behind the salt.
  EXPECT_TRUE(append_chunk(cipher, Nonce{}, as_bytes(plaintext), wire));
  // Zero means that the true length stays in place.
  if (announce) {
    // Replace the length block with one announcing `announce` bytes.
    const std::array<uint8_t, 2> length = {static_cast<uint8_t>(announce >> 8), static_cast<uint8_t>(announce)};
    // Sealing again under the same key and zero nonce overwrites the 18 bytes after the salt, 2 of
    // length and 16 of tag. The forged length therefore passes authentication and reaches the
    // limit check: 16384 becomes the bytes 0x40 0x00.
    EXPECT_TRUE(cipher.seal_to(Nonce{}, length, wire.data() + 16));
  }
  return text(wire);
}

// Seven bytes: type 1 for IPv4, four address bytes, then the port high byte first, 0 * 256 + 80.
const std::string kIpv4Header = bytes({1, 127, 0, 0, 1, 0, 80});

TEST(ShadowsocksAccept, OpensTheFirstChunkAndHandsOnItsData) {
  auto counters = std::make_shared<protocol::shadowsocks::ShadowsocksStats>();
  auto& stats = *counters;
  const auto s = settings("aes-128-gcm");
  Exchange x;
  // Address and data travel in one chunk, so the accept side decrypts 107 bytes, uses 7 for the
  // target and must keep the other 100 for the first reads.
  x.run([&](core::BoxedStream st) { return accept_shadowsocks(std::move(st), s, counters); },
        {first_chunk(kIpv4Header + std::string(100, 'd'))});
  auto& connect = std::get<AcceptedRequest::Connect>(x.accepted().value);
  EXPECT_EQ(connect.target.to_string(), "127.0.0.1:80");
  EXPECT_EQ(connect.reply->protocol(), core::InboundProtocol::Shadowsocks);
  EXPECT_EQ(x.read_from(connect.stream, 100), std::string(100, 'd'));
  EXPECT_EQ(stats.sessions_total.load(), 1u);
  // The levels still stand at one because connect.stream is alive here.
  EXPECT_EQ(stats.sessions_active.load(), 1u);
  EXPECT_EQ(stats.active_flows.load(), 1u);
  EXPECT_EQ(stats.decrypt_failures.load(), 0u);
}

// The session's stream holds its two levels: they fall once when it goes, whatever ends the
// connection, and never below zero when something else lowered them meanwhile.
TEST(ShadowsocksAccept, TheSessionLevelsFallOnceWhenItsStreamGoes) {
  // The two values cover an ordinary decrement, 3 to 2, and a level that is already at zero when
  // the stream goes.
  for (const uint64_t meanwhile : {uint64_t{3}, uint64_t{0}}) {
    auto counters = std::make_shared<protocol::shadowsocks::ShadowsocksStats>();
    // Starting from 2 shows that accepting adds one to the existing level instead of setting it.
    counters->sessions_active = 2;
    counters->active_flows = 2;
    const auto s = settings("aes-128-gcm");
    Exchange x;
    x.run([&](core::BoxedStream st) { return accept_shadowsocks(std::move(st), s, counters); },
          {first_chunk(kIpv4Header + "d")});
    auto& connect = std::get<AcceptedRequest::Connect>(x.accepted().value);
    EXPECT_EQ(counters->sessions_active.load(), 3u);
    EXPECT_EQ(counters->active_flows.load(), 3u);
    // This changes the levels behind the session's back. The stream is then moved into an inner
    // scope and destroyed at its closing brace, which triggers the decrement.
    counters->sessions_active = meanwhile;
    counters->active_flows = meanwhile;
    { const core::BoxedStream gone = std::move(connect.stream); }
    // The levels are unsigned, so a plain decrement at zero would wrap to a huge number; zero has
    // to stay zero.
    const uint64_t after = meanwhile == 0 ? 0 : meanwhile - 1;
    EXPECT_EQ(counters->sessions_active.load(), after);
    EXPECT_EQ(counters->active_flows.load(), after);
    // The total counts accepted sessions and does not fall when the stream goes.
    EXPECT_EQ(counters->sessions_total.load(), 1u);
  }
}

TEST(ShadowsocksAccept, Failures) {
  struct Case {
    const char* name;
    std::string method;
    std::string wire;
    std::string error;
    // Rows that leave out the two counts expect zero, so a failure that is neither a bad tag nor a
    // refused method must leave both counters alone.
    uint64_t decrypt_failures = 0;
    uint64_t method_rejects = 0;
  };
  // The rows stop at successive stages: method name, salt, length tag, length limit, address. The
  // short salt has 10 of the 16 bytes needed and ends as an early end of input.
  const std::vector<Case> cases = {
      {"wrong password", "aes-128-gcm", first_chunk(kIpv4Header, "other"),
       "decryption failed: decryption failed: aead error", 1, 0},
      // Refused at the length block's tag: the payload block is never waited for.
      {"wrong password, salt and length block only", "aes-128-gcm",
       first_chunk(kIpv4Header, "other").substr(0, 16 + LENGTH_BLOCK_LEN),
       "decryption failed: decryption failed: aead error", 1, 0},
      {"legacy method", "rc4-md5", first_chunk(kIpv4Header),
       "legacy stream cipher 'rc4-md5' is not supported; use an AEAD method (aes-128-gcm, aes-256-gcm, "
       "chacha20-ietf-poly1305)",
       0, 1},
      {"announced length over the limit", "aes-128-gcm", first_chunk(kIpv4Header, "pw", 16384),
       "decryption failed: address length 16384 exceeds maximum 16383"},
      {"bad address", "aes-128-gcm", first_chunk(bytes({5, 1, 2})), "invalid address: unknown ATYP: 0x05"},
      {"short salt", "aes-128-gcm", std::string(10, 's'), "early eof"},
  };
  for (const auto& c : cases) {
    auto counters = std::make_shared<protocol::shadowsocks::ShadowsocksStats>();
    const auto& stats = *counters;
    const auto s = settings(c.method);
    Exchange x;
    x.run([&](core::BoxedStream st) { return accept_shadowsocks(std::move(st), s, counters); }, {c.wire}, true);
    EXPECT_EQ(x.failure(), c.error) << c.name;
    // A refused client gets no bytes back, whatever the reason.
    EXPECT_EQ(x.reply, "") << c.name;
    // Only a failed tag counts here. The announced length of 16384 reports "decryption failed"
    // too, but its block authenticates, so its expected count is zero.
    EXPECT_EQ(stats.decrypt_failures.load(), c.decrypt_failures) << c.name;
    EXPECT_EQ(stats.unsupported_method_rejects.load(), c.method_rejects) << c.name;
    // A session is counted only once it has been accepted.
    EXPECT_EQ(stats.sessions_total.load(), 0u) << c.name;
  }
}

// A null counter pointer is allowed: accepting and reading work without statistics.
TEST(ShadowsocksAccept, AcceptsTheLongestFirstChunk) {
  const auto s = settings("aes-128-gcm");
  Exchange x;
  // The header takes 7 of the 16383 bytes a chunk may carry, leaving 16376 for data, so the
  // plaintext sits exactly on the limit.
  const std::string data(16383 - kIpv4Header.size(), 'x');
  x.run([&](core::BoxedStream st) { return accept_shadowsocks(std::move(st), s, nullptr); },
        {first_chunk(kIpv4Header + data)});
  auto& connect = std::get<AcceptedRequest::Connect>(x.accepted().value);
  EXPECT_EQ(x.read_from(connect.stream, data.size()), data);
}

// Wraps client plaintext in the frames of the given plugins. The list must match the names and
// order in the listener's settings.
std::string framed(const SsrPluginList& plugins, const std::string& plain) {
  return text(encode_plugin_frames(plugins, as_bytes(plain)).value());
}

// The whole reply is these headers and the closing blank line; no body follows.
const std::string kHttpReply =
    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n\r\n";

TEST(SsrAccept, HttpSimpleThenOrigin) {
  const auto s = settings("ssr", {"http_simple", "origin"});
  Exchange x;
  // The blank line ends what http_simple consumes. Origin adds no framing, so the address follows
  // bare: type 3, length 4, "host", then port 0x01BB, which is 443.
  x.run([&](core::BoxedStream st) { return accept_ssr(std::move(st), s); },
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", bytes({3, 4, 'h', 'o', 's', 't', 0x01, 0xBB}) + "tail"});
  auto& connect = std::get<AcceptedRequest::Connect>(x.accepted().value);
  EXPECT_EQ(connect.target.to_string(), "host:443");
  EXPECT_EQ(connect.reply->protocol(), core::InboundProtocol::Ssr);
  EXPECT_EQ(x.read_from(connect.stream, 4), "tail");
  EXPECT_EQ(x.reply, kHttpReply);
  EXPECT_EQ(kHttpReply.size(), 92u);
}

TEST(SsrAccept, TlsHelloAndFramedAddressWith8KiBPieces) {
  const auto s = settings("ssr", {"tls1.2_ticket_auth", "verify_simple"}, "key");
  const SsrPluginList plugins = {SsrPlugin::Tls12TicketAuth, SsrPlugin::VerifySimple};
  const std::string data(20000, 'z');
  // The prefix comes first inside the framed plaintext, then the address, then the data: 3 + 7 +
  // 20000 = 20010 bytes.
  const std::string wire = framed(plugins, "key" + kIpv4Header + data);
  // The hello goes ahead of the framed data as its own piece: type 0x16, version 3 1, length 3 and
  // three body bytes.
  std::vector<std::string> pieces = {bytes({0x16, 3, 1, 0, 3}) + "abc"};
  // The cuts ignore frame boundaries, so the reader has to join frames that arrive split across
  // pieces.
  for (std::size_t at = 0; at < wire.size(); at += 8192) pieces.push_back(wire.substr(at, 8192));
  Exchange x;
  x.run([&](core::BoxedStream st) { return accept_ssr(std::move(st), s); }, pieces);
  auto& connect = std::get<AcceptedRequest::Connect>(x.accepted().value);
  EXPECT_EQ(connect.target.to_string(), "127.0.0.1:80");
  EXPECT_EQ(x.read_from(connect.stream, data.size()), data);
  EXPECT_EQ(x.reply, bytes({0x16, 3, 3, 0, 1, 2}));
}

TEST(SsrAccept, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> plugins;
    std::optional<std::string> prefix;
    std::string wire;
    std::string error;
  };
  // These rows cover plugin greetings, address types, the prefix and plugin names. The hello must
  // carry version 3 1, so 3 3 is refused; 0x13 is type 3 with the 0x10 flag set and gets its own
  // error instead of "unknown type". The last row is 16404 bytes without a blank line, past the
  // 16384 limit.
  const std::vector<Case> cases = {
      {"POST request", {"http_simple"}, {}, "POST / HTTP/1.1\r\n\r\n", "invalid http_simple request"},
      {"TLS 1.2 hello version", {"tls1.2_ticket_auth"}, {}, bytes({0x16, 3, 3, 0, 0}),
       "invalid tls1.2_ticket_auth hello"},
      {"OTA flag", {}, {}, bytes({0x13, 1, 2}), "SSR OTA framing is not supported"},
      {"unknown type", {}, {}, bytes({5, 1, 2}), "invalid address: unknown SSR address type 0x05"},
      {"prefix mismatch", {"plain"}, "secret", "secreT" + kIpv4Header, "decryption failed: SSR auth prefix mismatch"},
      {"unknown plugin", {"plain2"}, {}, kIpv4Header,
       "unknown vexo plugin 'plain2'; existing plugins: plain, origin, http_simple, tls1.2_ticket_auth, verify_simple, "
       "verify_deflate"},
      {"headers over 16 KiB", {"http_simple"}, {}, "GET " + std::string(16400, 'h'), "plugin headers exceed 16 KiB"},
  };
  for (const auto& c : cases) {
    const auto s = settings("ssr", c.plugins, c.prefix);
    Exchange x;
    x.run([&](core::BoxedStream st) { return accept_ssr(std::move(st), s); }, {c.wire}, true);
    EXPECT_EQ(x.failure(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace oxbrow::protocol::shadowsocks
