/*
 * Tests how a proxy request head, and single lines of a chunked body, are read from an in-memory
 * connection. Each test queues the client's bytes with reader_with, which spawns a writer that
 * does not start yet, and then calls run, which drives the shared io_context until the read and
 * the writer are both done. The result, or the exact error text, is then compared. Because run
 * drains the context and restarts it, one test can play several connections in turn, each taking
 * over client_ after the one before has finished.
 */
#include "protocol/http/forward_request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/duplex_stream.hpp"
#include "protocol/http/line_reader.hpp"

namespace oxbrow::protocol::http {
namespace {

namespace net = boost::asio;

// The client side of a duplex pair writes `input` and closes; the server side is the reader.
class ReaderFixture : public ::testing::Test {
 protected:
  core::BufferedReader reader_with(const std::string& input) {
    auto pair = core::make_duplex_pair(io_.get_executor(), 1 << 20);
    client_ = std::move(pair.first);
    net::co_spawn(io_, send(input), net::detached);
    return core::BufferedReader(std::move(pair.second));
  }

  template <class T>
  T run(net::awaitable<T> op) {
    // The optional lets T be a type without a default constructor, such as a result type; it is
    // filled once the operation completes.
    std::optional<T> out;
    net::co_spawn(
        io_, [&]() -> net::awaitable<void> { out.emplace(co_await std::move(op)); },
        [](std::exception_ptr e) {
          // Rethrowing from the completion handler carries the exception out of io_.run() into the
          // test body, where gtest reports it.
          if (e) std::rethrow_exception(e);
        });
    io_.run();
    // A context that ran out of work stays stopped, so without the restart the next run in the
    // same test would return at once and leave its result empty.
    io_.restart();
    return std::move(*out);
  }

  // Takes the input by value so that the coroutine owns its bytes: it first runs inside run, when
  // the string passed to reader_with may be gone.
  net::awaitable<void> send(std::string input) {
    co_await net::async_write(client_, net::buffer(input), net::use_awaitable);
    co_await client_.async_shutdown(net::use_awaitable);
  }

  // Declared before client_ and so destroyed after it, since the stream was made on this context's
  // executor.
  net::io_context io_;
  core::BoxedStream client_;
};

std::string head_of_size(std::size_t size) {
  std::string head = "GET http://example.com/ HTTP/1.1\r\nX-Pad: ";
  // The 4 is the closing CRLF CRLF. The text so far has 41 bytes, so a size of 100 gets 55
  // letters: 41 + 55 + 4 = 100. A size below 45 would wrap the unsigned subtraction.
  head += std::string(size - head.size() - 4, 'a');
  head += "\r\n\r\n";
  return head;
}

TEST_F(ReaderFixture, ParsesAHeadAndLeavesTheBody) {
  auto reader = reader_with(
      "POST http://example.com:8080/a?b HTTP/1.1\r\nHost: example.com\r\nproxy-AUTHORIZATION: Basic eDp5\r\n"
      "bad line\r\nConnection: keep-alive, Close\r\nContent-Length: 4\r\n\r\nBODY");
  auto r = run(read_forward_request(reader));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->path, "/a?b");
  EXPECT_EQ(r->version, "HTTP/1.1");
  EXPECT_EQ(r->target.to_string(), "example.com:8080");
  // The proxy credential is gone although its name came in mixed case, and the line without a
  // colon is dropped without failing the request; the other headers keep their order and spelling.
  const HeaderList want = {{"Host", "example.com"}, {"Connection", "keep-alive, Close"}, {"Content-Length", "4"}};
  EXPECT_EQ(r->headers, want);
  EXPECT_EQ(r->content_length, 4u);
  EXPECT_TRUE(r->has_body);
  EXPECT_FALSE(r->chunked);
  EXPECT_TRUE(r->connection_close);
  // Head and body went out in one write, so the reader may take in more than the head; what lies
  // past the blank line has to stay buffered for whoever reads the body.
  const auto rest = reader.buffered();
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "BODY");
}

TEST_F(ReaderFixture, HeadSizeLimitIsExact) {
  // The limit counts the whole head, request line and final blank line included: exactly
  // kMaxHeadBytes passes and one byte more fails.
  auto fits = reader_with(head_of_size(kMaxHeadBytes));
  EXPECT_TRUE(run(read_forward_request(fits)));
  auto over = reader_with(head_of_size(kMaxHeadBytes + 1));
  auto r = run(read_forward_request(over));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "header too large");
}

TEST_F(ReaderFixture, HeaderLineLimit) {
  // The count n covers header lines alone, not the request line or the closing blank line, so 128
  // passes and 129 fails. At 129 lines the head is 800 bytes.
  auto with_lines = [](int n) {
    std::string head = "GET http://h/ HTTP/1.1\r\n";
    for (int i = 0; i < n; ++i) head += "X: y\r\n";
    return head + "\r\n";
  };
  auto fits = reader_with(with_lines(128));
  EXPECT_TRUE(run(read_forward_request(fits)));
  auto over = reader_with(with_lines(129));
  auto r = run(read_forward_request(over));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "too many header lines");
}

TEST_F(ReaderFixture, Failures) {
  // Pairs of input and complete error text. A head that stops before its blank line gives the same
  // error as an empty connection, while a blank first line counts as a request line with 0 parts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET http://h/ HTTP/1.1\r\nX: y\r\n", "malformed request: unexpected EOF reading request"},
      {"", "malformed request: unexpected EOF reading request"},
      {"\r\n\r\n", "malformed request: expected 3 parts in request line, got 0"},
      {"GET http://h/ http/1.1\r\n\r\n", "malformed request: unsupported HTTP version: http/1.1"},
      {"GET / HTTP/1.1\r\n\r\n", "malformed request: absolute URI required, got: /"},
      {"GET http://h/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "conflicting Content-Length values"},
      // Bare LF lines neither count nor end the head.
      {"GET http://h/ HTTP/1.1\nX: y\n\n", "malformed request: unexpected EOF reading request"},
  };
  for (const auto& [input, want] : cases) {
    auto reader = reader_with(input);
    auto r = run(read_forward_request(reader));
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().to_string(), want) << input;
  }
}

TEST_F(ReaderFixture, ChunkedWithoutHeadersAndNoBody) {
  auto chunked = reader_with("PUT http://h/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n");
  auto r = run(read_forward_request(chunked));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_TRUE(r->has_body);
  // Chunked framing alone makes has_body true; the length stays empty rather than becoming 0.
  EXPECT_FALSE(r->content_length);
  auto bare = reader_with("GET http://h/ HTTP/1.1\r\n\r\n");
  auto b = run(read_forward_request(bare));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->headers.empty());
  EXPECT_FALSE(b->has_body);
  EXPECT_FALSE(b->connection_close);
}

TEST_F(ReaderFixture, ChunkLineLimit) {
  // The limit includes the CRLF: 1022 digits + 2 = 1024 bytes pass, 1023 + 2 = 1025 fail. The
  // returned line keeps its CRLF.
  const std::string ok = std::string(1022, '0') + "\r\n";
  auto fits = reader_with(ok);
  auto line = run(read_client_line(fits, 1024));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, ok);
  auto over = reader_with(std::string(1023, '0') + "\r\n");
  auto r = run(read_client_line(over, 1024));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "malformed request: line too long");
  // An end after some bytes of a line is told apart from an end before the first byte.
  auto cut = reader_with("12");
  EXPECT_EQ(run(read_client_line(cut, 1024)).error().to_string(), "malformed request: incomplete line");
  auto none = reader_with("");
  EXPECT_EQ(run(read_client_line(none, 1024)).error().to_string(), "malformed request: unexpected EOF");
}

TEST_F(ReaderFixture, ReaderServesUnreadBytesFirst) {
  auto reader = reader_with("world");
  const std::string hello = "hello ";
  reader.unread(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  // The lambda captures nothing, so its coroutine does not depend on the closure staying alive.
  // The 4-byte buffer is smaller than the 6 unread bytes, which therefore need more than one read
  // before the stream's own bytes follow.
  auto read_all = [](core::BufferedReader& r) -> net::awaitable<std::string> {
    std::string out;
    char buf[4];
    for (;;) {
      auto [ec, n] = co_await r.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      out.append(buf, n);
      if (ec) co_return out;
    }
  };
  EXPECT_EQ(run(read_all(reader)), "hello world");
}

}  // namespace
}  // namespace oxbrow::protocol::http
