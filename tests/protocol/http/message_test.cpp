/*
 * Pins down the HTTP/1 message helpers: header line splitting, body framing, chunk sizes,
 * hop-by-hop filtering, head encoding, absolute URIs, CONNECT status lines and the text decoding
 * and integer parsing. The tests share no state and call the functions directly on literal input.
 * Wider input ranges are held in tables whose rows give either a value or an exact error text, so
 * changing the wording of an error breaks them. Results are asserted to hold a value or an error
 * before that side is read in the table loops.
 */
#include "protocol/http/message.hpp"

#include <gtest/gtest.h>

#include "protocol/http/text.hpp"

namespace oxbrow::protocol::http {
namespace {

TEST(SplitHeaderLine, TrimsAndRejects) {
  auto h = split_header_line("Host:  example.com  ");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->first, "Host");
  EXPECT_EQ(h->second, "example.com");
  EXPECT_FALSE(split_header_line("no colon here"));
  // An empty name is refused, whereas the empty value below is accepted.
  EXPECT_FALSE(split_header_line(": value"));
  auto empty = split_header_line("X-Empty:");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->second, "");
  // The length is explicit because a plain literal would end at the NUL; the eight bytes include
  // the NUL and the "b" after it.
  EXPECT_FALSE(split_header_line(std::string_view("X-A: a\0b", 8)));
  // A CR inside the value is refused, while the line ending after "v" below is trimmed away.
  EXPECT_FALSE(split_header_line("X-A: a\rb"));
  // A name may hold spaces; Unicode white space (U+00A0) is trimmed too.
  auto spaced = split_header_line("\xC2\xA0X Y :\xE3\x80\x80v\r\n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->first, "X Y");
  EXPECT_EQ(spaced->second, "v");
}

struct FramingCase {
  // Must not be empty, because the failure messages read the first header.
  HeaderList headers;
  // Without a value the row expects a failure, and only then is the error text compared.
  std::optional<BodyFraming> framing;
  std::string error;
};

TEST(BodyFramingFromHeaders, Table) {
  // Repeated Content-Length headers are compared as numbers, so "10" and "+10" agree, but "1,1" is
  // not read as a list. Transfer-Encoding is a list that may span several headers: gzip followed
  // by chunked fails for the unsupported gzip, while chunked followed by gzip fails for the order.
  // A repeated chunked counts once, and a list with only empty items means no body.
  const std::vector<FramingCase> cases = {
      {{{"Content-Length", "10"}, {"content-length", "10"}}, BodyFraming::content_length(10), ""},
      {{{"Content-Length", "10"}, {"Content-Length", "+10"}}, BodyFraming::content_length(10), ""},
      {{{"Content-Length", "10"}, {"Content-Length", "11"}}, std::nullopt, "conflicting Content-Length values"},
      {{{"Content-Length", "1,1"}}, std::nullopt, "invalid Content-Length header"},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, std::nullopt,
       "Transfer-Encoding with Content-Length is not allowed"},
      {{{"Transfer-Encoding", "chunked, gzip"}}, std::nullopt, "chunked transfer encoding must be the final coding"},
      {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, std::nullopt,
       "unsupported transfer encoding: gzip"},
      {{{"Transfer-Encoding", "Chunked"}}, BodyFraming::chunked(), ""},
      {{{"Transfer-Encoding", "chunked, chunked"}}, BodyFraming::chunked(), ""},
      {{{"Transfer-Encoding", ","}}, BodyFraming::no_body(), ""},
      {{{"Host", "x"}}, BodyFraming::no_body(), ""},
  };
  for (const auto& c : cases) {
    auto r = body_framing_from_headers(c.headers);
    if (c.framing) {
      ASSERT_TRUE(r) << c.headers.front().second;
      EXPECT_EQ(*r, *c.framing);
    } else {
      ASSERT_FALSE(r) << c.headers.front().second;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(ParseChunkSize, Table) {
  // The size is hexadecimal and stops at a semicolon, so "1A;name=value" gives 1 * 16 + 10 = 26.
  // The limit is on the value, not the digit count: seventeen digits with leading zeros give 1,
  // but a one followed by sixteen zeros is 2^64 and does not fit. Emptiness is judged before
  // trimming, which is why "" and ";ext" are "empty" while blanks or a lone CRLF are "invalid".
  const std::vector<std::pair<std::string, std::variant<uint64_t, std::string>>> cases = {
      {"1a", 26u},
      {"1A;name=value", 26u},
      {"  1a  ", 26u},
      {"1a\r\n", 26u},
      {"+ff", 255u},
      {"00000000000000001", 1u},
      {"\r\n", "malformed request: invalid chunk size"},
      {"", "malformed request: empty chunk size"},
      {";ext", "malformed request: empty chunk size"},
      {"  ", "malformed request: invalid chunk size"},
      {"0x1a", "malformed request: invalid chunk size"},
      {"-1", "malformed request: invalid chunk size"},
      {"10000000000000000", "malformed request: invalid chunk size"},
      {"\xff", "malformed request: invalid chunk size encoding"},
  };
  for (const auto& [line, want] : cases) {
    auto r = parse_chunk_size(line);
    // The variant's type selects the check: get_if returns null for a row that holds an error
    // text.
    if (auto* n = std::get_if<uint64_t>(&want)) {
      ASSERT_TRUE(r) << line;
      EXPECT_EQ(*r, *n) << line;
    } else {
      ASSERT_FALSE(r) << line;
      EXPECT_EQ(r.error().to_string(), std::get<std::string>(want)) << line;
    }
  }
}

TEST(HasExpectation, NeedsANonEmptyPiece) {
  EXPECT_TRUE(has_expectation({{"Expect", "100-continue"}}));
  EXPECT_FALSE(has_expectation({{"Expect", ""}}));
  // A comma with only blanks around it yields no expectation, so the header's presence alone is
  // not enough.
  EXPECT_FALSE(has_expectation({{"Expect", " , "}}));
  EXPECT_FALSE(has_expectation({{"Host", "x"}}));
}

TEST(FilterHopByHop, RemovesFixedListedAndCodedHeaders) {
  // Connection names X-Trace and close, so the headers "x-trace" and "Close" go as well, matched
  // without regard to case. Transfer-Encoding survives only where its value is plain "chunked";
  // the "gzip, chunked" one is dropped. What remains keeps its order.
  const HeaderList in = {
      {"Connection", "X-Trace, close"}, {"x-trace", "1"}, {"Close", "y"}, {"X-Other", "k"},
      {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip, chunked"}, {"Keep-Alive", "1"},
      {"TE", "t"}, {"Trailers", "t"}, {"Upgrade", "u"}, {"Proxy-Connection", "p"},
      {"PROXY-AUTHORIZATION", "a"}, {"proxy-authenticate", "b"}, {"Host", "h"}};
  const HeaderList want = {{"X-Other", "k"}, {"Transfer-Encoding", "chunked"}, {"Host", "h"}};
  EXPECT_EQ(filter_hop_by_hop_headers(in), want);
}

TEST(EncodeHeads, RequestAndResponse) {
  // The caller's keep-alive is replaced, not joined, by the closing header, which goes last.
  EXPECT_EQ(encode_upstream_request_head("GET", "/x", "HTTP/1.1", {{"Host", "a"}, {"Connection", "keep-alive"}}),
            "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // An empty reason still leaves the space after the code. The true flag adds "Connection: close";
  // the last case passes false and gets none.
  auto r = encode_response_head({200, "", {}}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "HTTP/1.1 200 \r\nConnection: close\r\n\r\n");
  auto tab = encode_response_head({200, "O\tK", {}}, false);
  ASSERT_FALSE(tab);
  EXPECT_EQ(tab.error().to_string(), "malformed response: response reason contains non-printable bytes");
  // A line break would let one value turn into a second header line, so encoding fails. Other
  // control bytes, such as 0x01 below, pass through in values, though a tab in the reason is
  // refused.
  auto broken = encode_response_head({200, "OK", {{"X", "a\nb"}}}, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "malformed response: response header contains a line break");
  auto ok = encode_response_head({404, "Not Found", {{"X", "a\x01"}}}, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "HTTP/1.1 404 Not Found\r\nX: a\x01\r\n\r\n");
}

TEST(ParseAbsoluteUri, Table) {
  struct Case {
    std::string uri;
    std::string target;  // text form, or empty for an error
    // Holds the path when a target is given, otherwise the full error text.
    std::string path_or_error;
  };
  // A missing port becomes 80, but a colon with nothing after it is an error. Without brackets the
  // last colon starts the port, so "::1:82" is host ::1 with port 82, and its text form gains
  // brackets. The scheme must be lower case, while the host keeps its case. The NUL row gives its
  // length, 19, so that the bytes after the NUL are not lost.
  const std::vector<Case> cases = {
      {"http://example.com", "example.com:80", "/"},
      {"http://[2001:db8::1]:8080/x", "[2001:db8::1]:8080", "/x"},
      {"http://[2001:db8::1]/", "[2001:db8::1]:80", "/"},
      {"https://example.com:8443/a?b", "example.com:8443", "/a?b"},
      {"http://10.0.0.1:81/p", "10.0.0.1:81", "/p"},
      {"http://Ex.Am_ple/", "Ex.Am_ple:80", "/"},
      // After a bracketed address only a colon starts a port; anything else is ignored.
      {"http://[2001:db8::1]x:81/", "[2001:db8::1]:80", "/"},
      {"http://::1:82/", "[::1]:82", "/"},
      {"http://a:b:83/", "a:b:83", "/"},
      {"http://[2001:db8::1]:/", "", "target address parse error: invalid port: cannot parse integer from empty string"},
      {"http://[zz]x/", "", "target address parse error: invalid IPv6 address: invalid IP address syntax"},
      {"http://[2001:db8::1/", "", "target address parse error: unclosed bracket in IPv6 address"},
      {"http://[zz]:80/", "", "target address parse error: invalid IPv6 address: invalid IP address syntax"},
      {"http://example.com:/", "", "target address parse error: invalid port: cannot parse integer from empty string"},
      {"http://example.com:99999/", "", "target address parse error: invalid port: number too large to fit in target type"},
      {"http:///x", "", "target address parse error: empty host"},
      {"HTTP://example.com/", "", "malformed request: absolute URI required, got: HTTP://example.com/"},
      {"ftp://example.com/", "", "malformed request: absolute URI required, got: ftp://example.com/"},
      {"/just/a/path", "", "malformed request: absolute URI required, got: /just/a/path"},
      {std::string("http://a\0b.example/", 19), "", "target address parse error: invalid character in authority"},
      {"http://a\rb/", "", "target address parse error: invalid character in authority"},
  };
  for (const auto& c : cases) {
    auto r = parse_absolute_uri(c.uri);
    if (!c.target.empty()) {
      // The streamed message is evaluated only on failure, so error() is not called on a
      // successful result.
      ASSERT_TRUE(r) << c.uri << ": " << r.error();
      EXPECT_EQ(r->target.to_string(), c.target);
      EXPECT_EQ(r->path, c.path_or_error);
    } else {
      ASSERT_FALSE(r) << c.uri;
      EXPECT_EQ(r.error().to_string(), c.path_or_error) << c.uri;
    }
  }
  // The text form does not show how the host was classified, so check that separately.
  auto domain = parse_absolute_uri("http://Ex.Am_ple/");
  ASSERT_TRUE(domain);
  EXPECT_TRUE(domain->target.host.is_domain());
}

TEST(ReadConnectStatusLine, Table) {
  EXPECT_EQ(*read_connect_status_line("HTTP/1.1 200 Connection established\r\n\r\n", 64), 200);
  // The first word is not checked; the code is taken from the second.
  EXPECT_EQ(*read_connect_status_line("garbage 407\r\n", 64), 407);
  auto only_version = read_connect_status_line("HTTP/1.1\r\n", 64);
  ASSERT_FALSE(only_version);
  EXPECT_EQ(only_version.error().to_string(), "malformed response: invalid status line: HTTP/1.1");
  auto word = read_connect_status_line("HTTP/1.1 abc\r\n", 64);
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().to_string(), "malformed response: invalid status code: invalid digit found in string");
  // The prefix is 13 bytes, and 13 + 51 = 64 meets the limit exactly. The line ending is not
  // counted, and one more byte fails.
  const std::string line = "HTTP/1.1 200 " + std::string(51, 'x');  // 64 bytes
  EXPECT_TRUE(read_connect_status_line(line + "\r\n", 64));
  auto long_line = read_connect_status_line(line + "y\r\n", 64);
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().to_string(), "malformed response: status line too long");
  EXPECT_EQ(read_connect_status_line("", 64).error().to_string(), "malformed response: empty response");
}

TEST(Text, LossyDecodingReplacesEachBadSequenceOnce) {
  EXPECT_EQ(decode_utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  // A truncated three-byte sequence is one replacement; a bad continuation ends it early.
  EXPECT_EQ(decode_utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(decode_utf8_lossy("\xE2\x82z"), "\xEF\xBF\xBDz");
  // This encodes a surrogate, which UTF-8 forbids: 0xA0 cannot follow 0xED, so each of the three
  // bytes is replaced separately.
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decode_utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

TEST(Text, IntegerReadings) {
  EXPECT_EQ(parse_u16("+80").value(), 80);
  EXPECT_EQ(parse_u16("").error(), "cannot parse integer from empty string");
  // A lone sign is a bad digit, not an empty string, so the two errors differ.
  EXPECT_EQ(parse_u16("+").error(), "invalid digit found in string");
  EXPECT_EQ(parse_u16("65536").error(), "number too large to fit in target type");
  // The largest 64-bit value fits, and one more is reported as too large instead of wrapping to
  // zero.
  EXPECT_EQ(parse_u64("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(parse_u64("18446744073709551616").error(), "number too large to fit in target type");
}

}  // namespace
}  // namespace oxbrow::protocol::http
