/*
 * Checks the forward proxy's relay steps and head encoders byte by byte. A rig feeds scripted
 * input to one step over in-memory streams, then records what the step wrote and what it left
 * unread. Small wrappers adapt the rig to request bodies, response heads and whole responses,
 * while the encoder tests call the functions directly. The unread remainder matters as much as the
 * output, because it shows that a step stops exactly at the end of its message.
 */
#include "protocol/http/forward_relay.hpp"

#include <functional>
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

namespace oxbrow::protocol::http {
namespace {

namespace net = boost::asio;

// One relay step between a reader fed with `input` (then closed) and a stream whose bytes are
// collected. After the step both ends are closed.
class Rig {
 public:
  // Only queues the two helper coroutines; nothing moves until run() drives the io_context.
  // Feeding and draining then go on beside the step, so a body of 64 MiB need not fit in the
  // streams at once.
  explicit Rig(std::string input) {
    auto in = core::make_duplex_pair(io_.get_executor(), 1 << 20);
    auto out = core::make_duplex_pair(io_.get_executor(), 1 << 20);
    reader_.emplace(std::move(in.second));
    out_ = std::move(out.first);
    net::co_spawn(io_, feed(std::move(in.first), std::move(input)), net::detached);
    net::co_spawn(io_, drain(std::move(out.second)), net::detached);
  }

  // Runs the step to its end, then shuts the output down so drain finishes, and collects the
  // remaining input. Call it once per Rig: the reader is closed afterwards and the io_context has
  // run out of work.
  template <class T>
  T run(std::function<net::awaitable<T>(core::BufferedReader&, core::BoxedStream&)> step) {
    std::optional<T> result;
    net::co_spawn(io_, [&]() -> net::awaitable<void> {
      result.emplace(co_await step(*reader_, out_));
      co_await out_.async_shutdown(net::as_tuple(net::use_awaitable));
      char buf[4096];
      for (;;) {
        // Reads through the BufferedReader, not the raw stream, so bytes it buffered but the step
        // did not consume count as left. Reading to the end also lets feed finish when the step
        // stopped early.
        auto [ec, n] = co_await reader_->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
        left_.append(buf, n);
        if (ec) break;
      }
      reader_->close();
    }, [](std::exception_ptr e) {
      // Rethrowing here carries an exception from the step out of io_.run() and into the test. It
      // also means that result is set whenever the line after run() is reached.
      if (e) std::rethrow_exception(e);
    });
    io_.run();
    return std::move(*result);
  }

  // What the step wrote.
  const std::string& written() const { return written_; }
  // What the step left unread of the input.
  const std::string& left() const { return left_; }

 private:
  // Takes the stream and text by value, so both live in the coroutine frame until the write and
  // the shutdown are done.
  net::awaitable<void> feed(core::BoxedStream s, std::string input) {
    co_await net::async_write(s, net::buffer(input), net::as_tuple(net::use_awaitable));
    co_await s.async_shutdown(net::as_tuple(net::use_awaitable));
  }
  net::awaitable<void> drain(core::BoxedStream s) {
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      written_.append(buf.data(), n);
      if (ec) co_return;
    }
  }

  net::io_context io_;
  std::optional<core::BufferedReader> reader_;
  core::BoxedStream out_;
  std::string written_;
  std::string left_;
};

ForwardRequest request_with(std::optional<uint64_t> length, bool chunked) {
  ForwardRequest r;
  r.method = "POST";
  r.path = "/";
  r.version = "HTTP/1.1";
  r.content_length = length;
  r.chunked = chunked;
  // A length of 0, or no length without chunking, means no body; 37 or chunked means there is one.
  r.has_body = chunked || length.value_or(0) > 0;
  return r;
}

using BodyResult = core::Result<uint64_t, HttpError>;

// The callback is no coroutine itself; it returns one that may refer to the captured request. That
// stays valid because run() holds the callback until the io_context has finished.
BodyResult relay_body(Rig& rig, ForwardRequest request, BodyLimits limits = {}) {
  return rig.run<BodyResult>([request = std::move(request), limits](core::BufferedReader& in, core::BoxedStream& out) {
    return relay_request_body(in, out, request, limits);
  });
}

TEST(RequestBody, ContentLengthStopsAtTheBody) {
  // "hello world" is 11 bytes, so the next request's text must stay in the reader.
  Rig rig("hello worldGET next");
  auto n = relay_body(rig, request_with(11, false));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 11u);
  EXPECT_EQ(rig.written(), "hello world");
  EXPECT_EQ(rig.left(), "GET next");
}

TEST(RequestBody, ContentLengthLimitAndEarlyEnd) {
  Rig over("abc");
  // One byte above 64 MiB (67,108,864). The declared length alone is refused, so nothing is
  // written even though three body bytes are available.
  auto too_large = relay_body(over, request_with(67108865, false));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().to_string(), "malformed request: decoded body too large");
  EXPECT_EQ(over.written(), "");

  // Five bytes are declared and three arrive, so the end of input is an error, not a short
  // success.
  Rig short_body("abc");
  auto cut = relay_body(short_body, request_with(5, false));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "malformed request: unexpected EOF in body");
}

TEST(RequestBody, LargestContentLengthIsRelayed) {
  // Exactly 64 MiB, which shows that the limit is inclusive.
  const std::string body(67108864, 'b');
  Rig rig(body);
  auto n = relay_body(rig, request_with(body.size(), false));
  ASSERT_TRUE(n) << n.error();
  // Compares sizes only, so a failure does not print the whole body.
  EXPECT_EQ(rig.written().size(), body.size());
}

TEST(RequestBody, ChunkedIsRelayedInWireForm) {
  // Extension and trailer must pass through unchanged. The returned count is of wire bytes, 46
  // here, not the 9 decoded bytes of "Wiki" and "pedia".
  const std::string wire = "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nExpires: never\r\n\r\n";
  Rig rig(wire + "NEXT");
  auto n = relay_body(rig, request_with(std::nullopt, true));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(rig.written(), wire);
  EXPECT_EQ(*n, wire.size());
  EXPECT_EQ(rig.left(), "NEXT");
}

TEST(RequestBody, ChunkedFailures) {
  // 2 + 1,020 + 2 = 1,024 bytes including CR LF, the longest size line accepted; the second case
  // has one more "x" and fails.
  const std::string line_1024 = "1;" + std::string(1020, 'x') + "\r\n";
  // Trailer lines of 4 x 8,190 + 6 bytes: with the final CR LF, 32,768.
  std::string trailer_fill;
  for (int i = 0; i < 4; ++i) trailer_fill += "X: " + std::string(8185, 'y') + "\r\n";
  trailer_fill += "X: y\r\n";
  struct Case {
    std::string input;
    BodyLimits limits;
    std::string error;  // empty: succeeds
    // Compared only as a prefix of what was sent before the failure.
    std::string upstream_prefix;
  };
  // With max_body_size 10, chunks of 6 and 5 add up to 11, so the second is refused after its size
  // line has gone out. Likewise "b" is 11, above a max_chunk_size of 10. "Z" plus CR LF adds 3
  // bytes to trailers already at 32,768. Input that ends after a complete chunk still fails,
  // because the zero chunk never came.
  const std::vector<Case> cases = {
      {line_1024 + "a\r\n0\r\n\r\n", {}, "", ""},
      {"1;" + std::string(1021, 'x') + "\r\n", {}, "malformed request: line too long", ""},
      {"3\r\nabc\n0\r\n\r\n", {}, "malformed request: missing CRLF after chunk data", "3\r\nabc"},
      {"zz\r\n", {}, "malformed request: invalid chunk size", ""},
      {"\r\n", {}, "malformed request: invalid chunk size", ""},
      {"5\r\nab", {}, "malformed request: unexpected EOF in chunk data", "5\r\nab"},
      {"2\r\nab\r", {}, "IO error: early eof", "2\r\nab"},
      {"0\r\n" + trailer_fill + "\r\n", {}, "", ""},
      {"0\r\n" + trailer_fill + "Z\r\n\r\n", {}, "malformed request: trailers too large", ""},
      {"6\r\nabcdef\r\n5\r\n", BodyLimits{.max_body_size = 10}, "malformed request: decoded body too large",
       "6\r\nabcdef\r\n5\r\n"},
      {"b\r\n", BodyLimits{.max_chunk_size = 10}, "malformed request: chunk too large", "b\r\n"},
      {"3\r\nabc\r\n", {}, "malformed request: unexpected EOF", "3\r\nabc\r\n"},
  };
  for (const auto& c : cases) {
    // A new Rig per case, since each one can run only a single step.
    Rig rig(c.input);
    auto n = relay_body(rig, request_with(std::nullopt, true), c.limits);
    if (c.error.empty()) {
      EXPECT_TRUE(n) << n.error();
      // Uses a plain comparison and prints the size, so a mismatch in the 32 KiB trailer case does
      // not flood the log.
      EXPECT_TRUE(rig.written() == c.input) << rig.written().size();
      continue;
    }
    ASSERT_FALSE(n) << c.error;
    EXPECT_EQ(n.error().to_string(), c.error);
    EXPECT_TRUE(rig.written().starts_with(c.upstream_prefix)) << c.error;
  }
}

// A line break inside a chunk-size or trailer line must never reach the peer, which may end
// lines at a bare LF and read what follows as a message of its own.
TEST(RequestBody, BareCrOrLfInFramingLinesIsRefused) {
  struct Case {
    std::string input;
    std::string upstream;  // everything the upstream receives
  };
  // Lines before the bad one have already been forwarded, but the bad line is withheld whole. In
  // the last case the first CR of "\r\r\n" counts as bare, because only the final CR LF ends the
  // line.
  const std::vector<Case> cases = {
      {"3;x\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      {"3;x\rGET /smuggled HTTP/1.1\r\n", ""},
      {"3\n\r\nabc\r\n0\r\n\r\n", ""},
      {"3\r\nabc\r\n0\r\nX: 1\nGET /smuggled HTTP/1.1\r\n\r\n", "3\r\nabc\r\n0\r\n"},
      {"0\r\nX: 1\r\r\n\r\n", "0\r\n"},
  };
  for (const auto& c : cases) {
    Rig rig(c.input);
    auto n = relay_body(rig, request_with(std::nullopt, true));
    ASSERT_FALSE(n) << c.input;
    EXPECT_EQ(n.error().to_string(), "malformed request: bare CR or LF in line");
    // Compared in full, not as a prefix, so even one byte of the refused line would fail the test.
    EXPECT_EQ(rig.written(), c.upstream);
  }
}

using HeadResult = core::Result<ForwardResponse, HttpError>;

HeadResult read_head(std::string input) {
  Rig rig(std::move(input));
  return rig.run<HeadResult>([](core::BufferedReader& in, core::BoxedStream&) { return read_forward_response(in); });
}

TEST(ResponseHead, StatusLineAndFraming) {
  auto bare = read_head("HTTP/1.1 404\r\n\r\n");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->reason, "");
  // Outer spaces of the reason are trimmed and inner ones kept. "10" and "+10" parse to the same
  // number, so the repeated header is no conflict.
  auto named = read_head("HTTP/1.0 404   Not   Found  \r\nContent-Length: 10\r\ncontent-length: +10\r\n\r\n");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->version, "HTTP/1.0");
  EXPECT_EQ(named->reason, "Not   Found");
  EXPECT_EQ(named->content_length, 10u);
  // The coding is matched without regard to case or its parameter. Chunked framing then clears the
  // length, so callers never see both.
  auto both = read_head("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: gzip, Chunked;q=1\r\n\r\n");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->chunked);
  EXPECT_FALSE(both->content_length);
  // The keep-alive on the second Connection line overrides the earlier close, whereas a close
  // inside a single list counts in any letter case.
  auto closing = read_head("HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_FALSE(closing->connection_close);
  closing = read_head("HTTP/1.1 200 OK\r\nConnection: keep-alive, CLOSE\r\n\r\n");
  EXPECT_TRUE(closing->connection_close);
}

TEST(ResponseHead, Failures) {
  // 128 header lines pass and the 129th is refused; the status line and the blank line are not
  // part of that number.
  std::string headers_128;
  for (int i = 0; i < 128; ++i) headers_128 += "X: v\r\n";
  EXPECT_TRUE(read_head("HTTP/1.1 200 OK\r\n" + headers_128 + "\r\n"));
  // Repeated lengths conflict only when their values differ, but a comma list such as "1,1" is
  // refused even though its values agree.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 200 OK\r\n" + headers_128 + "X: v\r\n\r\n", "too many header lines"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(33000, 'a') + "\r\n\r\n", "header too large"},
      {"HTTP/1.1 200 OK\r\n", "malformed response: unexpected EOF reading response"},
      {"HTTP/1.1\r\n\r\n", "malformed response: invalid status line: HTTP/1.1"},
      {"HTTP/1.1 abc\r\n\r\n", "malformed response: invalid status code: invalid digit found in string"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 11\r\n\r\n", "conflicting Content-Length values"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1,1\r\n\r\n", "invalid Content-Length header"},
  };
  for (const auto& [input, error] : cases) {
    auto head = read_head(input);
    ASSERT_FALSE(head) << error;
    EXPECT_EQ(head.error().to_string(), error);
  }
}

using RelayResult = core::Result<RelayedResponse, HttpError>;

// Here client is what the relay wrote downstream, and left is the upstream input it did not
// consume.
struct Relayed {
  RelayResult result;
  std::string client;
  std::string left;
};

// The method is captured by value and the callback outlives the relay coroutine, so a reference to
// it stays valid.
Relayed relay(std::string upstream, std::string method = "GET") {
  Rig rig(std::move(upstream));
  auto result = rig.run<RelayResult>([method](core::BufferedReader& in, core::BoxedStream& out) {
    return relay_response(in, out, method);
  });
  // The strings are copied out of the rig, which is destroyed on return.
  return {std::move(result), rig.written(), rig.left()};
}

TEST(ResponseRelay, FinalHeadSaysCloseAndHopHeadersGo) {
  // X-Hop goes because Connection names it, and Keep-Alive goes although nothing names it. The
  // upstream's Connection line is replaced by a close placed last.
  auto r = relay("HTTP/1.1 200 OK\r\nKeep-Alive: 5\r\nConnection: X-Hop\r\nX-Hop: 1\r\nContent-Length: 3\r\n\r\nabcNEXT");
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.client, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_TRUE(r.result->complete);
  // The count covers the head as rewritten plus the body, not the bytes read from upstream.
  EXPECT_EQ(r.result->written, r.client.size());
  EXPECT_EQ(r.left, "NEXT");
}

TEST(ResponseRelay, ChunkedBodiesKeepTheirTransferEncoding) {
  const std::string body = "3\r\nabc\r\n0\r\nT: 1\r\n\r\n";
  for (std::string coding : {"chunked", "gzip, chunked", "chunked, chunked"}) {
    auto r = relay("HTTP/1.1 200 OK\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + body);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.client, "HTTP/1.1 200 OK\r\nTransfer-Encoding: " + coding + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_TRUE(r.result->complete);
  }
  auto repeated = relay("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
  // "HTTP/1.1 200 OK" plus CR LF is 17 bytes, so both header lines must directly follow the status
  // line and stay separate.
  EXPECT_EQ(repeated.client.find("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 17u);
}

TEST(ResponseRelay, ResponsesWithoutBody) {
  struct Case {
    std::string status;
    std::string method;
  };
  for (const Case& c : std::vector<Case>{{"200 OK", "HEAD"}, {"204 No Content", "GET"}, {"304 Not Modified", "GET"}}) {
    // "NEXT" is exactly the 4 bytes that Content-Length announces, so a relay that trusted the
    // header here would swallow it.
    auto r = relay("HTTP/1.1 " + c.status + "\r\nContent-Length: 4\r\n\r\nNEXT", c.method);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.client, "HTTP/1.1 " + c.status + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.result->complete);
    EXPECT_EQ(r.left, "NEXT");
  }
}

TEST(ResponseRelay, UnframedAndCutBodies) {
  // Without framing, the end of the stream is the only end of the body and looks the same as a
  // cut, so complete stays false. The client sees HTTP/1.1 although upstream spoke 1.0.
  auto unframed = relay("HTTP/1.0 200 OK\r\n\r\nuntil the end");
  ASSERT_TRUE(unframed.result);
  EXPECT_EQ(unframed.client, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
  EXPECT_FALSE(unframed.result->complete);

  // Size "a" promises 10 bytes and 3 arrive. The relay still succeeds with complete false, unlike
  // the Content-Length case below, which returns an error.
  auto cut = relay("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc");
  ASSERT_TRUE(cut.result) << cut.result.error();
  EXPECT_TRUE(cut.client.ends_with("\r\n\r\na\r\nabc"));
  EXPECT_FALSE(cut.result->complete);

  auto short_body = relay("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc");
  ASSERT_FALSE(short_body.result);
  EXPECT_EQ(short_body.result.error().to_string(), "malformed response: unexpected EOF in response body");

  // Hex 4000001 is 67,108,865, one more than 64 MiB.
  auto big_chunk = relay("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n");
  ASSERT_FALSE(big_chunk.result);
  EXPECT_EQ(big_chunk.result.error().to_string(), "malformed response: response chunk too large");
  auto bad_size = relay("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n");
  EXPECT_EQ(bad_size.result.error().to_string(), "malformed response: invalid chunk size: invalid digit found in string");
}

TEST(ResponseRelay, BareCrOrLfInFramingLinesIsRefused) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string sent_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string body;
    std::string client_body;  // what the client receives after the head
  };
  // The head has already been sent when the body turns out bad, so the client gets it and every
  // good line before the refused one.
  const std::vector<Case> cases = {
      {"3;x\nHTTP/1.1 200 OK\r\n\r\n", ""},
      {"3\r\nabc\r\n0\r\nX: 1\rY: 2\r\n\r\n", "3\r\nabc\r\n0\r\n"},
  };
  for (const auto& c : cases) {
    auto r = relay(head + c.body);
    ASSERT_FALSE(r.result) << c.body;
    EXPECT_EQ(r.result.error().to_string(), "malformed response: bare CR or LF in line");
    EXPECT_EQ(r.client, sent_head + c.client_body);
  }
}

// Dropping a framing header because Connection names it would leave the client unable to find the
// end of the body that follows.
TEST(ResponseRelay, FramingHeadersStayWhateverConnectionNames) {
  struct Case {
    std::string upstream;
    std::string method;
    std::string client;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nConnection: content-length\r\nContent-Length: 3\r\n\r\nabc", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
      {"HTTP/1.1 200 OK\r\nConnection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n"},
      // Chunked framing wins over a Content-Length, which must not reach the client beside it.
      {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n"},
      // No body is passed on: the header frames nothing and goes as Connection asks.
      {"HTTP/1.1 200 OK\r\nConnection: content-length\r\nContent-Length: 3\r\n\r\n", "HEAD",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto r = relay(c.upstream, c.method);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.client, c.client);
  }
}

TEST(ResponseRelay, InformationalResponses) {
  // Eight interim heads are passed on in order, without the added close; only the final head
  // carries it.
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
  auto ok = relay(eight + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(ok.result) << ok.result.error();
  EXPECT_TRUE(ok.client.starts_with("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 103"));
  EXPECT_TRUE(ok.client.ends_with("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(ok.result->response.status, 200);

  // The ninth is refused even though it is a 100 and not a 103, so the limit counts interim
  // responses of different statuses together.
  auto nine = relay(eight + "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n");
  ASSERT_FALSE(nine.result);
  EXPECT_EQ(nine.result.error().to_string(), "too many informational responses");

  // A 101 would end HTTP framing on the connection, so it is refused with its own error kind
  // before anything is written.
  auto upgrade = relay("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_FALSE(upgrade.result);
  EXPECT_EQ(upgrade.result.error().kind(), HttpError::Kind::UpgradeUnsupported);
  EXPECT_EQ(upgrade.client, "");
}

TEST(ForwardHeads, RequestHeadInOriginForm) {
  // X-Trace goes because Connection lists it, Proxy-Connection goes unlisted, and the doubled
  // coding is kept as it came.
  ForwardRequest r = request_with(std::nullopt, true);
  r.method = "PUT";
  r.path = "/a?b=1";
  r.headers = {{"Host", "example.org"},          {"Connection", "keep-alive, X-Trace"},
               {"X-Trace", "1"},                 {"Transfer-Encoding", "chunked, chunked"},
               {"Proxy-Connection", "keep-alive"}, {"Accept", "*/*"}};
  EXPECT_EQ(encode_forward_request_head(r),
            "PUT /a?b=1 HTTP/1.1\r\nHost: example.org\r\nTransfer-Encoding: chunked, chunked\r\nAccept: */*\r\n"
            "Connection: close\r\n\r\n");
  // With chunked off, Transfer-Encoding is dropped and Content-Length is left as the only framing.
  r.chunked = false;
  r.headers = {{"Transfer-Encoding", "gzip"}, {"Content-Length", "3"}};
  EXPECT_EQ(encode_forward_request_head(r), "PUT /a?b=1 HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
}

TEST(ForwardHeads, RequestFramingHeadersStayWhateverConnectionNames) {
  ForwardRequest r = request_with(37, false);
  r.headers = {{"Connection", "content-length"}, {"Content-Length", "37"}, {"X-A", "1"}};
  EXPECT_EQ(encode_forward_request_head(r), "POST / HTTP/1.1\r\nContent-Length: 37\r\nX-A: 1\r\nConnection: close\r\n\r\n");
  r = request_with(std::nullopt, true);
  r.headers = {{"Connection", "transfer-encoding"}, {"Transfer-Encoding", "chunked"}};
  EXPECT_EQ(encode_forward_request_head(r), "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  // The contrast to the cases above: an ordinary header named by Connection is removed, with names
  // matched regardless of case.
  r = request_with(std::nullopt, false);
  r.headers = {{"Connection", "x-a"}, {"X-A", "1"}};
  EXPECT_EQ(encode_forward_request_head(r), "POST / HTTP/1.1\r\nConnection: close\r\n\r\n");
}

TEST(ForwardHeads, ResponseHeadChecks) {
  ForwardResponse r;
  r.status = 200;
  // A tab is enough to have the reason refused, so the encoder returns an error instead of a head.
  r.reason = "O\tK";
  EXPECT_EQ(encode_forward_response_head(r, BodyFraming::Kind::NoBody, true).error().to_string(),
            "malformed response: response reason contains non-printable bytes");
  r.reason = "";
  // An empty reason still leaves the space after the status code.
  EXPECT_EQ(*encode_forward_response_head(r, BodyFraming::Kind::NoBody, true), "HTTP/1.1 200 \r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace oxbrow::protocol::http
