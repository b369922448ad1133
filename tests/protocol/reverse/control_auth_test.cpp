// The credential exchange of a control connection, byte for byte over in-memory streams, and
// the start-up checks of a server's settings.

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/duplex_stream.hpp"
#include "core/stream_io.hpp"
#include "protocol/reverse/control_auth.hpp"
#include "protocol/reverse/settings.hpp"

namespace oxbrow::protocol::reverse {
namespace {

namespace net = boost::asio;

// An empty result means verification never finished, which the tests check before they look at the
// verdict inside it.
struct AuthExchange {
  std::optional<core::Result<std::string, ReverseError>> result;
  std::string reply;  // every byte the client read before the server closed
};

// The client writes `sent` (then half-closes when asked); the server verifies "user"/"secret".
AuthExchange exchange(std::string sent, bool half_close) {
  net::io_context io;
  auto [client, server] = core::make_duplex_pair(io.get_executor(), 1 << 16);
  AuthExchange out;
  // Both coroutines borrow the locals of this function, which works because io.run() drives them
  // before it returns. Each one owns its own end of the stream pair.
  net::co_spawn(io, [&, s = std::move(server)]() mutable -> net::awaitable<void> {
    out.result.emplace(co_await verify_control_auth(s, "user", "secret"));
    // The client reads until the stream ends, so this close is what completes the reply and ends
    // its loop.
    s.close();
  }, net::detached);
  net::co_spawn(io, [&, c = std::move(client)]() mutable -> net::awaitable<void> {
    if (!sent.empty()) co_await core::write_all(c, net::buffer(sent));
    // The half-close tells the server that no more bytes will come, while the client can still
    // read an answer.
    if (half_close) co_await c.async_shutdown(net::as_tuple(net::use_awaitable));
    char buf[64];
    for (;;) {
      // With as_tuple the end of the stream arrives as an error code instead of an exception, so
      // the loop can treat it as its normal end.
      auto [ec, n] = co_await c.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      if (ec || n == 0) break;
      out.reply.append(buf, n);
    }
  }, net::detached);
  io.run();
  return out;
}

// An accepted line is answered with byte 1 and a refused one with byte 0. When no complete line
// arrives, nothing is sent, and only a close before the first byte counts as ConnectionClosed.
TEST(ControlAuth, AnswersEachCredentialLineWithExactlyOneByteOrNothing) {
  struct Case {
    const char* name;
    std::string sent;
    bool half_close;
    std::string reply;
    std::optional<ReverseError::Kind> error;  // none: accepted
  };
  // The limit includes the line feed: 4096 letters without one fill it and are refused unanswered,
  // while 4095 bytes plus a line feed still pass as a line in the next test.
  const std::string long_line(kMaxAuthLine, 'a');
  // The zero reply is built as std::string(1, '\0') because a "\0" literal would convert to an
  // empty string and look like no reply at all.
  const Case cases[] = {
      {"matching line", "user:secret\n", false, "\x01", std::nullopt},
      {"wrong password", "user:wrong\n", false, std::string(1, '\0'), ReverseError::Kind::AuthenticationFailed},
      {"carriage return kept in the password", "user:secret\r\n", false, std::string(1, '\0'),
       ReverseError::Kind::AuthenticationFailed},
      {"no line feed before the close", "user:secret", true, "", ReverseError::Kind::AuthenticationFailed},
      {"4096 bytes without a line feed", long_line, false, "", ReverseError::Kind::AuthenticationFailed},
      {"closed before anything", "", true, "", ReverseError::Kind::ConnectionClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = exchange(c.sent, c.half_close);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.reply, c.reply);
    if (c.error) {
      ASSERT_FALSE(out.result->has_value());
      EXPECT_EQ(out.result->error().kind(), *c.error);
    } else {
      ASSERT_TRUE(out.result->has_value()) << out.result->error().to_string();
      // The first star opens the optional and the second the Result. The accepted payload is the
      // line without its line feed.
      EXPECT_EQ(**out.result, "user:secret");
    }
  }
}

TEST(ControlAuth, ReadsALineOf4095BytesPlusItsLineFeed) {
  // The suffix :secret takes 7 bytes, which leaves 4088 for the user name; 4088 + 7 = 4095, and
  // the line feed makes 4096.
  const std::string user(4095 - std::string(":secret").size(), 'u');
  const auto out = exchange(user + ":secret\n", false);
  ASSERT_TRUE(out.result && !out.result->has_value());
  // Read whole, then refused for its user name: the refusal byte shows it was compared.
  EXPECT_EQ(out.reply, std::string(1, '\0'));
}

TEST(ControlAuth, SplitsAndRedactsPayloads) {
  // The split is at the first colon, and a missing colon gives an empty password, so "user" and
  // "user:" come out the same.
  EXPECT_EQ(split_auth_payload("user:"), std::make_pair(std::string_view("user"), std::string_view("")));
  EXPECT_EQ(split_auth_payload("user"), std::make_pair(std::string_view("user"), std::string_view("")));
  EXPECT_EQ(split_auth_payload("a:b:c"), std::make_pair(std::string_view("a"), std::string_view("b:c")));
  EXPECT_EQ(redact_auth_payload(""), "");
  // Without a colon the whole payload is masked; with one, the part before it stays readable.
  EXPECT_EQ(redact_auth_payload("user"), "****");
  EXPECT_EQ(redact_auth_payload("user:secret"), "user:****");
}

// make_address throws on malformed text, so a mistyped address in a table fails its test at once.
Endpoint at(const char* ip, unsigned short port) { return Endpoint(boost::asio::ip::make_address(ip), port); }

TEST(ReverseServerSettings, RefusesUnprotectedNonLoopbackBinds) {
  struct Case {
    const char* name;
    Endpoint control;
    std::optional<Endpoint> external;
    bool credentials;
    bool allow_list;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"loopback v4 without credentials", at("127.0.0.1", 1), at("127.0.0.5", 9000), false, false, ""},
      {"loopback v6", at("::1", 1), at("::1", 9000), false, false, ""},
      {"no external listener", at("127.0.0.1", 1), std::nullopt, false, false, ""},
      {"open external bind without credentials", at("127.0.0.1", 1), at("0.0.0.0", 9000), false, false,
       "invalid configuration: reverse server external_bind=0.0.0.0:9000 is non-loopback but no authentication is "
       "configured; set auth_username/auth_password or bind to loopback"},
      {"open external bind without an allowlist", at("127.0.0.1", 1), at("0.0.0.0", 9000), true, false,
       "invalid configuration: reverse server external_bind=0.0.0.0:9000 is non-loopback but allow_bind is empty; "
       "configure an explicit allowlist"},
      {"mapped v4 is not loopback", at("127.0.0.1", 1), at("::ffff:127.0.0.1", 9000), true, true, ""},
      {"open control bind without credentials", at("0.0.0.0", 7000), at("127.0.0.1", 9000), false, false,
       "invalid configuration: reverse server control_bind=0.0.0.0:7000 is non-loopback but no authentication is "
       "configured; set auth_username/auth_password or bind to loopback"},
      {"open control bind with credentials", at("0.0.0.0", 7000), at("127.0.0.1", 9000), true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReverseServerSettings settings;
    settings.control_bind = c.control;
    settings.external_bind = c.external;
    if (c.credentials) {
      settings.auth_username = "user";
      settings.auth_password = core::SecretString("secret");
    }
    // The optional is dereferenced unchecked, so a case that sets allow_list must also give an
    // external address.
    if (c.allow_list) settings.allow_bind = std::vector<Endpoint>{*c.external};
    const auto valid = settings.validate();
    // Success is mapped to an empty string, so one comparison covers both valid and refused
    // settings and pins the full message.
    EXPECT_EQ(valid ? std::string() : valid.error().to_string(), c.error);
  }
}

// The user name is set, yet the open external bind is refused for missing authentication and not
// for its empty allowlist, which shows that the empty password voids the pair.
TEST(ReverseServerSettings, AnEmptyPasswordCountsAsNoCredentials) {
  ReverseServerSettings settings;
  settings.control_bind = at("127.0.0.1", 1);
  settings.external_bind = at("0.0.0.0", 9000);
  settings.auth_username = "user";
  settings.auth_password = core::SecretString("");
  const auto valid = settings.validate();
  ASSERT_FALSE(valid);
  EXPECT_NE(valid.error().to_string().find("no authentication is configured"), std::string::npos);
}

// Each step fills one gap so that the next one shows: certificate, then private key, then client
// CA roots. The contents "x" and "y" get past these checks, so only presence counts here.
TEST(ReverseServerTls, ChecksTheMaterialInOrder) {
  ReverseServerTls material;
  EXPECT_EQ(material.check_material().error().to_string(), "invalid configuration: reverse server TLS requires a certificate");
  material.cert = "x";
  EXPECT_EQ(material.check_material().error().to_string(), "invalid configuration: reverse server TLS requires a private key");
  material.key = core::SecretString("y");
  material.require_client_cert = true;
  EXPECT_EQ(material.check_material().error().to_string(),
            "invalid configuration: reverse server mTLS requires client CA roots when require_client_cert is set");
  // Here all required fields are present, so the failure comes from reading the certificate text
  // itself. Only the start of the message is compared, which leaves the detail after it free to
  // vary.
  const auto built = build_server_tls_acceptor(ReverseServerTls{"not pem", core::SecretString("y"), std::nullopt, false});
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().to_string().starts_with("tls error: invalid server certificate: ")) << built.error().to_string();
}

}  // namespace
}  // namespace oxbrow::protocol::reverse
