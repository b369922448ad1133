/*
 * Runs the CONNECT client against a scripted proxy over an in-memory stream pair, so no socket or
 * thread is involved. Each test passes a target, optional credentials and a canned response to one
 * helper, which runs both ends as coroutines on one io_context. The helper returns the client's
 * result, the bytes the proxy received and the bytes read from the tunnel. Tests then compare
 * exact wire text or exact error strings, so rewording an error message breaks them.
 */
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/duplex_stream.hpp"
#include "protocol/http/connect_client.hpp"

namespace oxbrow::protocol::http {
namespace {

namespace net = boost::asio;

// Filled by both coroutines in exchange through references; they share one thread, so no lock is
// needed.
struct Outcome {
  // Optional because the value exists only once http_connect has returned; tests dereference it
  // after io.run() is over.
  std::optional<core::Result<core::BoxedStream, HttpError>> result;
  // The request as the proxy received it.
  std::string request;
  // What the client read from the tunnel until the proxy closed.
  std::string tunnel;
};

// A proxy that reads the request head, answers `response` and closes.
Outcome exchange(core::TargetAddr target, std::optional<core::HopCredentials> credentials, std::string response) {
  net::io_context io;
  auto pair = core::make_duplex_pair(io.get_executor());
  Outcome out;
  net::co_spawn(io, [&, proxy = std::move(pair.second)]() mutable -> net::awaitable<void> {
    char buf[1024];
    // Searches the whole accumulated text, so a blank line split across two reads is still found.
    while (out.request.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await proxy.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      // Appended before the error check, so bytes that arrive together with an error are kept.
      out.request.append(buf, n);
      if (ec) break;
    }
    co_await net::async_write(proxy, net::buffer(response), net::as_tuple(net::use_awaitable));
    // Gives the client an end of stream after the response; the truncated-head case and the tunnel
    // read loop both depend on it.
    co_await proxy.async_shutdown(net::as_tuple(net::use_awaitable));
    // Anything the client sends after the head also lands in request, so the exact comparisons
    // catch stray bytes.
    for (;;) {
      auto [ec, n] = co_await proxy.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      out.request.append(buf, n);
      if (ec) co_return;
    }
  }, net::detached);
  net::co_spawn(io, [&, client = std::move(pair.first)]() mutable -> net::awaitable<void> {
    out.result.emplace(co_await http_connect(std::move(client), std::move(target), std::move(credentials)));
    if (!*out.result) co_return;
    auto& tunnel = out.result->value();
    char buf[1024];
    for (;;) {
      auto [ec, n] = co_await tunnel.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      out.tunnel.append(buf, n);
      if (ec) break;
    }
    // The stream lives on inside out.result, so it must be closed explicitly for the proxy's last
    // read loop to see an end.
    tunnel.close();
  }, net::detached);
  io.run();
  return out;
}

// Dereferences the parse result unchecked, so callers must pass a valid host:port.
core::TargetAddr target(std::string_view text) { return *core::TargetAddr::parse(text); }
core::HopCredentials creds(std::string_view user, std::string_view pass) {
  return {core::SecretString(user), core::SecretString(pass)};
}

TEST(HttpConnectClient, RequestForms) {
  auto plain = exchange(target("example.org:443"), std::nullopt, "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_TRUE(*plain.result) << plain.result->error();
  EXPECT_EQ(plain.request, "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n");

  // An IPv6 host keeps its brackets in both the request line and Host, which separates the address
  // from the port.
  auto v6 = exchange(target("[2001:db8::1]:8443"), std::nullopt, "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(v6.request, "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n\r\n");

  auto authed = exchange(target("10.0.0.1:80"), creds("user", "pass"), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(authed.request,
            "CONNECT 10.0.0.1:80 HTTP/1.1\r\nHost: 10.0.0.1:80\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  // An empty password still encodes the colon: "user:" becomes dXNlcjo=.
  auto empty_password = exchange(target("10.0.0.1:80"), creds("user", ""), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_NE(empty_password.request.find("Proxy-Authorization: Basic dXNlcjo=\r\n"), std::string::npos);
}

// The head and "payload" come from a single write, so the client may read past the blank line;
// those extra bytes must come out of the returned tunnel.
TEST(HttpConnectClient, BytesAfterTheHeadReachTheTunnel) {
  auto out = exchange(target("example.org:443"), std::nullopt, "HTTP/1.1 200 OK\r\nVia: x\r\n\r\npayload");
  ASSERT_TRUE(*out.result);
  EXPECT_EQ(out.tunnel, "payload");
  auto no_content = exchange(target("example.org:443"), std::nullopt, "HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_TRUE(*no_content.result);
}

// Tab (0x09) and DEL (0x7f) are refused in either field before the first write, hence the empty
// request.
TEST(HttpConnectClient, ControlBytesInCredentialsSendNothing) {
  for (auto c : {creds("us\ter", "p"), creds("u", "p\x7f")}) {
    auto out = exchange(target("example.org:443"), c, "HTTP/1.1 200 OK\r\n\r\n");
    ASSERT_FALSE(*out.result);
    EXPECT_EQ(out.result->error().to_string(), "invalid credentials: control characters not allowed");
    EXPECT_EQ(out.request, "");
  }
}

TEST(HttpConnectClient, Failures) {
  // Status line plus 98 headers is 99 lines; the blank line added at the call makes 100, which is
  // accepted. One more header makes 101, which is refused.
  std::string lines_100 = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 98; ++i) lines_100 += "X-H: v\r\n";
  const std::string lines_101 = lines_100 + "X-H: v\r\n";
  // The 40,000-byte header has no line end, so the size limit must trip before the end of stream
  // is reported. Index 13 is the 0xff byte: "HTTP/1.1 200 " takes bytes 0 to 12.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "authentication failed (403 Forbidden)"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "authentication required (407 Proxy Authentication Required)"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "bad gateway (502)"},
      {"HTTP/1.1 504 Gateway Timeout\r\n\r\n", "gateway timeout (504)"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", "unexpected status code: 500"},
      {"HTTP/1.1 200 OK\r\n", "malformed response: unexpected EOF reading response"},
      {lines_101 + "\r\n", "too many header lines"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(40000, 'a'), "header too large"},
      {"HTTP/1.1 200 \xff\r\n\r\n", "malformed response: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 13"},
      {"HTTP/1.1\r\n\r\n", "malformed response: invalid status line: HTTP/1.1"},
      {"HTTP/1.1 2OO OK\r\n\r\n", "malformed response: invalid status code: invalid digit found in string"},
      {"HTTP/1.1 200 " + std::string(1020, 'a') + "\r\n\r\n", "malformed response: status line too long"},
  };
  for (const auto& [response, error] : cases) {
    auto out = exchange(target("example.org:443"), std::nullopt, response);
    ASSERT_FALSE(*out.result) << error;
    EXPECT_EQ(out.result->error().to_string(), error);
  }
  auto hundred = exchange(target("example.org:443"), std::nullopt, lines_100 + "\r\n");
  EXPECT_TRUE(*hundred.result);
}

}  // namespace
}  // namespace oxbrow::protocol::http
