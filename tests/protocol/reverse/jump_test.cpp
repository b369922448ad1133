// The HTTP CONNECT and SOCKS5 dialogues of the vexo backward client against scripted proxies,
// byte for byte over in-memory streams.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/duplex_stream.hpp"
#include "core/stream_io.hpp"
#include "protocol/reverse/compat_vexo/jump.hpp"

namespace oxbrow::protocol::reverse {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Taking ints allows values above 127, such as 0xFF, without a narrowing error, and push_back
// keeps zero bytes that would end a C string.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// The parse result is dereferenced unchecked, so the text must be a valid host and port.
core::TargetAddr target(std::string_view text) { return *core::TargetAddr::parse(text); }

std::optional<core::HopCredentials> credentials(std::string user, std::string password) {
  return core::HopCredentials{core::SecretString(user), core::SecretString(password)};
}

using Dialogue = std::function<net::awaitable<core::Result<core::BoxedStream, ReverseError>>(core::BoxedStream)>;

// The tests compare request even when the dialogue fails, to show how far the client got before it
// stopped.
struct JumpRun {
  std::string request;  // every byte the proxy received
  std::optional<std::string> error;
  std::string after;  // what the tunnelled stream read next, when it succeeded
};

// The proxy answers each piece of `answers` after reading whatever the client has sent, then
// sends `tail` and reads on, or with `hang_up` closes.
JumpRun run_jump(const Dialogue& dialogue, std::vector<std::string> answers, std::string tail = {},
                 core::ManualClock* clock = nullptr, bool hang_up = false) {
  net::io_context io;
  auto [client, proxy] = core::make_duplex_pair(io.get_executor(), 1 << 16);
  JumpRun out;
  // The client coroutine sets this and the loop at the end reads it. Both run on this one thread,
  // so it needs no lock.
  bool done = false;
  net::co_spawn(io, [&, c = std::move(client)]() mutable -> net::awaitable<void> {
    // The dialogue takes ownership of the stream and returns one on success. Reads must go on
    // through the returned stream, since it may hold bytes that were read along with the proxy's
    // answer.
    auto result = co_await dialogue(std::move(c));
    if (!result) {
      out.error = result.error().to_string();
    } else {
      // The half-close ends the proxy, whose close ends this read when nothing else came.
      co_await result->async_shutdown(net::as_tuple(net::use_awaitable));
      char buf[64];
      auto [ec, n] = co_await result->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      if (!ec) out.after.assign(buf, n);
    }
    done = true;
  }, net::detached);
  net::co_spawn(io, [&, p = std::move(proxy)]() mutable -> net::awaitable<void> {
    char buf[4096];
    // One read comes before each answer, so the answers must follow the client's turns. For SOCKS5
    // these are the method offer, the credentials if asked for, and the connect request.
    for (const auto& answer : answers) {
      auto [ec, n] = co_await p.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      out.request.append(buf, n);
      co_await core::write_all(p, net::buffer(answer));
    }
    if (!tail.empty()) co_await core::write_all(p, net::buffer(tail));
    // Leaving the coroutine releases the proxy's end of the pair, which the client sees as the end
    // of the stream.
    if (hang_up) co_return;
    // Reading on records whatever the client writes after the last answer, so an exact match of
    // request also proves that nothing extra was sent.
    for (;;) {
      auto [ec, n] = co_await p.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      if (ec) break;
      out.request.append(buf, n);
    }
  }, net::detached);
  // Until both sides are over; a silent proxy is waited out on the manual clock.
  for (int idle = 0; idle < 50;) {
    // run_one_for gives 0 when no handler ran within 200 ms or no work is left. Without a manual
    // clock, or once the client is done, that ends the run.
    if (io.run_one_for(200ms) != 0) continue;
    if (!clock || done) break;
    // Each idle round moves the manual clock by one second, so a limit of 5000 ms runs out after
    // about five rounds, roughly one real second. The cap of 50 rounds keeps a dialogue that never
    // times out from looping forever.
    clock->advance(1s);
    ++idle;
  }
  return out;
}

Dialogue http(std::optional<core::HopCredentials> creds, std::string to, std::uint64_t limit_ms = 0,
              const core::Clock& clock = core::steady_clock()) {
  // The clock is captured by reference and must outlive the dialogue; the other values are copied
  // into it.
  return [creds, to, limit_ms, &clock](core::BoxedStream s) { return http_connect_jump(std::move(s), creds, target(to), limit_ms, clock); };
}

// Host repeats the CONNECT target, with the brackets of an IPv6 address, and the
// Proxy-Authorization line appears only when credentials are given.
TEST(HttpConnectJump, WritesTheRequestExactly) {
  const auto plain = run_jump(http(std::nullopt, "[::1]:9000"), {"HTTP/1.1 200 OK\r\n\r\n"});
  EXPECT_EQ(plain.request, "CONNECT [::1]:9000 HTTP/1.1\r\nHost: [::1]:9000\r\nConnection: keep-alive\r\n\r\n");
  const auto with_auth = run_jump(http(credentials("user", "pass"), "10.0.0.1:80"), {"HTTP/1.1 200 OK\r\n\r\n"});
  EXPECT_EQ(with_auth.request,
            "CONNECT 10.0.0.1:80 HTTP/1.1\r\nHost: 10.0.0.1:80\r\nConnection: keep-alive\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
}

TEST(HttpConnectJump, ReadsTheStatusCode) {
  struct Case {
    std::string answer;
    std::string rest;  // sent after the answer, possibly read apart from it
    std::optional<std::string> error;
  };
  const std::string rejected = "invalid configuration: vexo backward HTTP jump rejected CONNECT";
  // The status is compared as a number, so 0200 counts as 200, but 201 is refused although it is
  // also a success code. A line that ends right after 200 is refused too. The third case splits
  // the closing blank line over two writes, so its end must be found across reads.
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", "", std::nullopt},
      {"HTTP/1.1 0200 OK\r\n\r\n", "", std::nullopt},
      {"HTTP/1.1 200 OK\r\nX: y\r\n\r", "\n", std::nullopt},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "", rejected},
      {"HTTP/1.1 201 Created\r\n\r\n", "", rejected},
      {"HTTP/1.1 200\r\n\r\n", "", rejected},
      {"garbage\r\n\r\n", "", rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto run = run_jump(http(std::nullopt, "127.0.0.1:1"), {c.answer}, c.rest);
    EXPECT_EQ(run.error, c.error);
  }
}

TEST(HttpConnectJump, HandsOnBytesSentAfterTheAnswer) {
  // The word early goes out in the same write as the headers, so the client may read it together
  // with them and must still hand it to whoever reads the stream next.
  const auto run = run_jump(http(std::nullopt, "127.0.0.1:1"), {"HTTP/1.1 200 OK\r\n\r\nearly"});
  EXPECT_FALSE(run.error) << *run.error;
  EXPECT_EQ(run.after, "early");
}

TEST(HttpConnectJump, BoundsTheAnswerInSizeAndTime) {
  // 16384 bytes is exactly 16 KiB, so an answer that reaches the limit without a blank line is
  // already refused.
  const auto huge = run_jump(http(std::nullopt, "127.0.0.1:1"), {std::string(16384, 'x')});
  EXPECT_EQ(huge.error.value_or(""), "invalid configuration: proxy jump response headers exceed 16 KiB");
  core::ManualClock clock;
  // The answer has no blank line, so the client keeps waiting. The dialogue and run_jump must
  // share one clock, or advancing it would not end that wait.
  const auto silent = run_jump(http(std::nullopt, "127.0.0.1:1", 5000, clock), {"HTTP/1.1 200"}, {}, &clock);
  EXPECT_EQ(silent.error.value_or(""), "invalid configuration: timed out reading proxy jump response headers");
}

Dialogue socks(std::optional<core::HopCredentials> creds, core::TargetAddr to) {
  return [creds, to](core::BoxedStream s) { return socks5_jump(std::move(s), creds, to); };
}

// A full success reply is ten bytes: version 5, code 0, a reserved byte, address type 1 for IPv4,
// four address bytes and two port bytes.
const std::string kSocksOk = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

TEST(Socks5Jump, SpeaksTheDialogueExactly) {
  struct Case {
    const char* name;
    std::optional<core::HopCredentials> creds;
    core::TargetAddr to;
    std::vector<std::string> answers;
    std::string request;
    std::optional<std::string> error;
  };
  // The client offers a single method, 2 with credentials and 0 without, yet goes on if the proxy
  // picks 0 after an offer of 2. Names carry a length byte, 11 for example.com, and ports go high
  // byte first: 443 is 1, 187 because 256 + 187 = 443. The refused connect needs only the first
  // four reply bytes to report code 5.
  const Case cases[] = {
      {"no auth to a name", std::nullopt, target("example.com:80"), {bytes({5, 0}), kSocksOk},
       bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({0, 80}), std::nullopt},
      {"user and password", credentials("u", "pw"), target("10.0.0.1:443"), {bytes({5, 2}), bytes({1, 0}), kSocksOk},
       bytes({5, 1, 2}) + bytes({1, 1}) + "u" + bytes({2}) + "pw" + bytes({5, 1, 0, 1, 10, 0, 0, 1, 1, 187}),
       std::nullopt},
      {"credentials present, none asked", credentials("u", "pw"), target("[::1]:1"), {bytes({5, 0}), kSocksOk},
       bytes({5, 1, 2}) + bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}), std::nullopt},
      {"asked for credentials it has not", std::nullopt, target("10.0.0.1:1"), {bytes({5, 2})}, bytes({5, 1, 0}),
       "invalid configuration: SOCKS5 jump requested credentials that were not configured"},
      {"no acceptable method", std::nullopt, target("10.0.0.1:1"), {bytes({5, 0xFF})}, bytes({5, 1, 0}),
       "invalid configuration: vexo backward SOCKS5 jump rejected authentication"},
      {"credentials refused", credentials("u", "pw"), target("10.0.0.1:1"), {bytes({5, 2}), bytes({1, 1})},
       bytes({5, 1, 2}) + bytes({1, 1}) + "u" + bytes({2}) + "pw", "authentication failed"},
      {"connect refused", std::nullopt, target("10.0.0.1:1"), {bytes({5, 0}), bytes({5, 5, 0, 1})},
       bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 1}),
       "invalid configuration: SOCKS5 backward jump CONNECT failed with code 5"},
      {"bad bound address type", std::nullopt, target("10.0.0.1:1"), {bytes({5, 0}), bytes({5, 0, 0, 9})},
       bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 1}), "invalid configuration: invalid SOCKS5 reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_jump(socks(c.creds, c.to), c.answers);
    EXPECT_EQ(run.request, c.request);
    EXPECT_EQ(run.error, c.error);
  }
}

TEST(Socks5Jump, AProxyThatHangsUpInsideAFieldIsAnEarlyEof) {
  // The method answer is two bytes long; the proxy sends one and closes, so the client is left in
  // the middle of a field.
  const auto run = run_jump(socks(std::nullopt, target("10.0.0.1:1")), {bytes({5})}, {}, nullptr, true);
  EXPECT_EQ(run.error.value_or(""), "IO error: early eof");
}

TEST(Socks5Jump, ReadsAnEmptyBoundNameAndNothingAfterIt) {
  // The bound name has length 0, so this reply is 7 bytes: four of header, the length and two for
  // the port. Reading a fixed ten would swallow "dat" of the data that follows.
  const auto run = run_jump(socks(std::nullopt, target("10.0.0.1:1")), {bytes({5, 0}), bytes({5, 0, 0, 3, 0, 0, 0})},
                            "data");
  EXPECT_FALSE(run.error) << *run.error;
  EXPECT_EQ(run.after, "data");
}

TEST(Socks5Jump, RefusesOverlongCredentialsAndNamesBeforeWritingThem) {
  // A length byte holds at most 255, so 256 letters cannot be encoded. The check comes after the
  // method exchange, which is why request holds only the three bytes of the offer.
  const auto long_user = run_jump(socks(credentials(std::string(256, 'u'), "p"), target("10.0.0.1:1")), {bytes({5, 2})});
  EXPECT_EQ(long_user.error.value_or(""), "invalid configuration: SOCKS5 jump credentials are too long");
  EXPECT_EQ(long_user.request, bytes({5, 1, 2}));
  const auto long_name = run_jump(socks(std::nullopt, core::TargetAddr{core::TargetHost::domain(std::string(256, 'a')), 1}),
                                  {bytes({5, 0})});
  EXPECT_EQ(long_name.error.value_or(""), "invalid configuration: SOCKS5 backward jump target domain is too long");
  EXPECT_EQ(long_name.request, bytes({5, 1, 0}));
  // 255 is the longest name that still fits the length byte, so it must encode.
  EXPECT_TRUE(encode_jump_target(core::TargetAddr{core::TargetHost::domain(std::string(255, 'a')), 1}).has_value());
}

}  // namespace
}  // namespace oxbrow::protocol::reverse
