/*
 * Checks how a request head is changed on its way upstream, first as a plain string function and
 * then through the stream wrapper that applies it. The tests that compare bytes share one helper,
 * where a writer coroutine sends pieces through the wrapped end of an in-memory pair and a reader
 * coroutine gathers what arrives at the other end. Both run to completion on one io_context inside
 * the helper.
 */
#include "protocol/http/httponly_stream.hpp"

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

namespace oxbrow::protocol::http {
namespace {

namespace net = boost::asio;

core::TargetAddr target(std::string_view text) { return *core::TargetAddr::parse(text); }

TEST(HttpOnlyRewrite, OriginFormBecomesAbsolute) {
  const auto t = target("example.org:80");
  // The inserted authority comes from the target, not from Host: the second case has "Host: x" yet
  // gains example.org:80. A bare LF also ends the request line. Absolute and CONNECT targets, a
  // missing version and an empty target pass unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: example.org\r\n\r\n", "GET http://example.org:80/a?b=1 HTTP/1.1\r\nHost: example.org\r\n\r\n"},
      {"GET /a HTTP/1.1\nHost: x\r\n\r\n", "GET http://example.org:80/a HTTP/1.1\nHost: x\r\n\r\n"},
      {"GET http://other/a HTTP/1.1\r\n\r\n", "GET http://other/a HTTP/1.1\r\n\r\n"},
      {"CONNECT example.org:443 HTTP/1.1\r\n\r\n", "CONNECT example.org:443 HTTP/1.1\r\n\r\n"},
      {"GET /a\r\n\r\n", "GET /a\r\n\r\n"},
      {"GET  HTTP/1.1\r\n\r\n", "GET  HTTP/1.1\r\n\r\n"},
      {"\r\n\r\n", "\r\n\r\n"},
  };
  for (const auto& [head, expected] : cases) EXPECT_EQ(rewrite_request_head(head, t), expected);
  EXPECT_EQ(rewrite_request_head("GET / HTTP/1.0\r\n\r\n", target("[::1]:8080")), "GET http://[::1]:8080/ HTTP/1.0\r\n\r\n");
}

// Writes `pieces` through an HttpOnlyStream one by one; collects what the upstream receives.
struct Run {
  std::string upstream;
  // Counts bytes taken from the caller's piece, not the longer rewritten output.
  std::vector<std::size_t> accepted;
};

Run write_through(std::vector<std::string> pieces) {
  net::io_context io;
  auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
  Run run;
  net::co_spawn(io, [&, s = HttpOnlyStream::wrap(std::move(pair.first), target("example.org:80"))]() mutable
                        -> net::awaitable<void> {
    // Each piece gets a single write and any remainder is dropped, so a short write shows up in
    // the counts.
    for (const auto& piece : pieces) {
      auto [ec, n] = co_await s.async_write_some(net::buffer(piece), net::as_tuple(net::use_awaitable));
      EXPECT_FALSE(ec) << ec.message();
      run.accepted.push_back(n);
    }
    co_await s.async_shutdown(net::as_tuple(net::use_awaitable));
  }, net::detached);
  net::co_spawn(io, [&, s = std::move(pair.second)]() mutable -> net::awaitable<void> {
    char buf[65536];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      // Append before testing the error, so bytes delivered together with an error are kept.
      run.upstream.append(buf, n);
      if (ec) co_return;
    }
  }, net::detached);
  io.run();
  return run;
}

TEST(HttpOnlyStream, HidesTheSocketSoTheRelayCannotSplicePastTheRewrite) {
  net::io_context io;
  using net::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  // Wrap a real TCP socket, since a stream without one could return null anyway.
  auto stream = HttpOnlyStream::wrap(core::BoxedStream::box(std::move(client)), target("example.org:80"));
  EXPECT_EQ(stream.tcp_socket(), nullptr);
}

TEST(HttpOnlyStream, OnlyTheFirstRequestHeadIsRewritten) {
  auto run = write_through({"GET /a HTTP/1.1\r\nHost: h\r\n\r\nbody", "GET /b HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(run.upstream, "GET http://example.org:80/a HTTP/1.1\r\nHost: h\r\n\r\nbodyGET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(run.accepted, (std::vector<std::size_t>{32, 19}));
}

TEST(HttpOnlyStream, PartialHeadPassesAndTheNextWriteIsExamined) {
  // The second piece completes the head but holds no full request line, so it passes unchanged and
  // ends the examination; "/b" therefore stays in origin form.
  auto run = write_through({"GET /a HTT", "P/1.1\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(run.upstream, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
}

TEST(HttpOnlyStream, OneWriteTakesAtMost64KiB) {
  auto run = write_through({std::string(100000, 'x')});
  EXPECT_EQ(run.accepted, std::vector<std::size_t>{65536});
  EXPECT_EQ(run.upstream.size(), 65536u);
}

}  // namespace
}  // namespace oxbrow::protocol::http
