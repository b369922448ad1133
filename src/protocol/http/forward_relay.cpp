/*
 * Moves one forwarded HTTP exchange between a client and an upstream: it encodes the request head,
 * relays the request body, then reads, re-encodes and relays the response. Heads are parsed and
 * rebuilt, while body bytes pass through unchanged in pieces, with the running byte count kept by
 * the caller. Each BufferedReader must stay the same across the steps of an exchange, because
 * bytes read beyond a head wait in its buffer for the body step. Failures come back as HttpError
 * values, and what was already written to the other side stays written.
 */
#include "protocol/http/forward_relay.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/stream_io.hpp"
#include "protocol/http/line_reader.hpp"
#include "protocol/http/text.hpp"

namespace oxbrow::protocol::http {

namespace net = boost::asio;

namespace {

constexpr std::string_view kCrlf = "\r\n";

// Calls `f` with each comma-separated piece, trimmed. Empty pieces are passed too: "a,,b" gives
// "a", "" and "b", and an empty value gives one empty piece, so `f` must cope with them.
template <class F>
void for_each_token(std::string_view value, F&& f) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    f(trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

HttpError request_error(std::string text) { return HttpError::malformed_request(std::move(text)); }
HttpError response_error(std::string text) { return HttpError::malformed_response(std::move(text)); }

// Wraps a write failure as an HttpError of kind Io, so the relay functions can return it
// unchanged.
net::awaitable<core::Result<void, HttpError>> send(core::BoxedStream& to, std::string_view bytes) {
  auto written = co_await core::write_all(to, bytes);
  if (!written) co_return core::unexpected(HttpError::io(std::move(written).error()));
  co_return core::Result<void, HttpError>{};
}

// How a copy stopped. Eof is not an error at this level, because its meaning depends on the
// framing: a cut body when a length was promised, the normal end when the body runs until close.
enum class CopyEnd { Done, Eof };

// Copies up to `n` bytes, buffered ones straight from the reader, the rest through `buf`;
// stops early only at the end of the stream. `copied` counts what was written.
net::awaitable<core::Result<CopyEnd, HttpError>> copy_bytes(core::BufferedReader& from,
    core::BoxedStream& to, uint64_t n,
                                                            std::vector<char>& buf, uint64_t& copied) {
  while (n > 0) {
    // The reader's buffer must be drained before the stream beneath it is read directly, or later
    // bytes would overtake earlier ones. With n = 10000 and 300 bytes buffered, the first pass
    // sends 300, and the next reads at most 8192 of the remaining 9700.
    const auto buffered = from.buffered();
    if (!buffered.empty()) {
      const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(n, buffered.size()));
      auto sent = co_await send(to, std::string_view(reinterpret_cast<const char*>(buffered.data()), k));
      if (!sent) co_return core::unexpected(std::move(sent).error());
      // Consumed only after the send, since `buffered` points into the reader's own storage while
      // the write is pending.
      from.consume(k);
      n -= k;
      copied += k;
      continue;
    }
    // Capped at the bytes still owed, so a direct read never takes data that belongs to whatever
    // follows this body.
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(n, buf.size()));
    auto [ec, got] = co_await from.inner().async_read_some(net::buffer(buf.data(), want), net::as_tuple(net::use_awaitable));
    // Judged by the byte count first: data that arrives together with an error is still passed on.
    // Only a read without data ends the copy, as Eof for a clean end and as an I/O error
    // otherwise.
    if (got == 0) {
      if (!ec || ec == net::error::eof) co_return CopyEnd::Eof;
      co_return core::unexpected(HttpError::io(core::IoError::from_error_code(ec)));
    }
    auto sent = co_await send(to, std::string_view(buf.data(), got));
    if (!sent) co_return core::unexpected(std::move(sent).error());
    n -= got;
    copied += got;
  }
  co_return CopyEnd::Done;
}

// Copies a part of a request body whose length is known. An early end becomes a malformed-request
// error with `eof_text`, so this suits data coming from the client, not from the upstream.
net::awaitable<core::Result<void, HttpError>> copy_exact(core::BufferedReader& from, core::BoxedStream& to, uint64_t n,
                                                         std::vector<char>& buf, uint64_t& copied,
                                                         std::string_view eof_text) {
  auto end = co_await copy_bytes(from, to, n, buf, copied);
  if (!end) co_return core::unexpected(std::move(end).error());
  if (*end == CopyEnd::Eof) co_return core::unexpected(request_error(std::string(eof_text)));
  co_return core::Result<void, HttpError>{};
}

// Two bytes that must be the CR LF closing a chunk's data.
net::awaitable<core::Result<std::string, HttpError>> read_chunk_end(core::BufferedReader& client) {
  std::string end;
  // Takes one byte at a time and refills only when the buffer is empty, because CR and LF may
  // arrive in separate reads and anything behind them is the next chunk-size line.
  while (end.size() < 2) {
    if (client.buffered().empty()) {
      auto got = co_await client.fill();
      if (!got) co_return core::unexpected(HttpError::io(std::move(got).error()));
      if (*got == 0) co_return core::unexpected(HttpError::io(core::IoError::custom("early eof")));
    }
    end.push_back(static_cast<char>(client.buffered()[0]));
    client.consume(1);
  }
  co_return end;
}

// Relays chunk by chunk until the size-0 line, then the trailers up to the empty line. `written`
// counts wire bytes and `total` decoded bytes: the chunk "5\r\nhello\r\n" adds 3 + 5 + 2 = 10 to
// the first and 5 to the second.
net::awaitable<core::Result<uint64_t, HttpError>> relay_chunked_request(core::BufferedReader& client,
    core::BoxedStream& upstream,
                                                                        const BodyLimits& limits) {
  std::vector<char> buf(kBodyCopyBuffer);
  uint64_t written = 0;
  uint64_t total = 0;
  for (;;) {
    auto line = co_await read_client_line(client, limits.max_chunk_line);
    if (!line) co_return core::unexpected(std::move(line).error());
    auto size = parse_chunk_size(*line);
    if (!size) co_return core::unexpected(std::move(size).error());
    auto sent = co_await send(upstream, *line);
    if (!sent) co_return core::unexpected(std::move(sent).error());
    written += line->size();
    // The last chunk has no data and no closing CR LF of its own; the trailer section follows
    // directly.
    if (*size == 0) break;
    if (*size > limits.max_chunk_size) co_return core::unexpected(request_error("chunk too large"));
    // Written as a subtraction so that the sum cannot overflow. `total` never exceeds the limit,
    // so the difference cannot wrap either: with a limit of 100 and 90 used, a chunk of 10 passes
    // and one of 11 fails.
    if (*size > limits.max_body_size - total) co_return core::unexpected(request_error("decoded body too large"));
    total += *size;
    auto copied = co_await copy_exact(client, upstream, *size, buf, written, "unexpected EOF in chunk data");
    if (!copied) co_return core::unexpected(std::move(copied).error());
    auto end = co_await read_chunk_end(client);
    if (!end) co_return core::unexpected(std::move(end).error());
    // Anything else here means that the chunk size and the data disagree, and the next size line
    // would be read from the wrong place.
    if (*end != kCrlf) co_return core::unexpected(request_error("missing CRLF after chunk data"));
    sent = co_await send(upstream, *end);
    if (!sent) co_return core::unexpected(std::move(sent).error());
    written += end->size();
  }
  // The sum over all trailer lines is limited as well as each line, since many short lines could
  // otherwise go on without end.
  std::size_t trailers = 0;
  for (;;) {
    auto line = co_await read_client_line(client, limits.max_trailer_line);
    if (!line) co_return core::unexpected(std::move(line).error());
    trailers += line->size();
    if (trailers > limits.max_trailers_size) co_return core::unexpected(request_error("trailers too large"));
    auto sent = co_await send(upstream, *line);
    if (!sent) co_return core::unexpected(std::move(sent).error());
    written += line->size();
    if (*line == kCrlf) co_return written;
  }
}

// Splits the head at CR LF and reads the status line, then the headers up to the first empty
// piece. The pieces are views into the local `text`, so whatever goes into the result is copied
// into strings of its own.
core::Result<ForwardResponse, HttpError> parse_response_head(std::string_view raw) {
  const std::string text = decode_utf8_lossy(raw);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(kCrlf, start);
    if (end == std::string::npos) {
      pieces.push_back(std::string_view(text).substr(start));
      break;
    }
    pieces.push_back(std::string_view(text).substr(start, end - start));
    start = end + kCrlf.size();
  }
  const std::string_view status_line = pieces.front();
  const auto tokens = split_whitespace(status_line);
  // Version and code are required, the reason is not: "HTTP/1.1 200" is accepted with an empty
  // reason.
  if (tokens.size() < 2) return core::unexpected(response_error("invalid status line: " + std::string(status_line)));
  auto status = parse_u16(tokens[1]);
  if (!status) return core::unexpected(response_error("invalid status code: " + status.error()));

  ForwardResponse response;
  response.version = std::string(tokens[0]);
  response.status = *status;
  // The offset just past the code, found by pointer distance because the tokens are views into the
  // status line. In "HTTP/1.1 404 Not Found" the code starts at 9 and is 3 long, so the reason is
  // taken from 12 and keeps its inner space.
  const std::size_t after_code = static_cast<std::size_t>(tokens[1].data() + tokens[1].size() - status_line.data());
  response.reason = std::string(trim(status_line.substr(after_code)));
  std::optional<uint64_t> length;
  std::size_t count = 0;
  for (std::size_t i = 1; i < pieces.size() && !pieces[i].empty(); ++i) {
    // Counted before the split, so lines skipped below for not being a header use up the limit
    // too.
    if (++count > kMaxResponseHeaders) return core::unexpected(HttpError(HttpError::Kind::TooManyHeaders));
    auto header = split_header_line(pieces[i]);
    if (!header) continue;
    const auto& [name, value] = *header;
    if (iequals(name, "connection")) {
      response.connection_close = has_close_token(value);
    } else if (iequals(name, "content-length")) {
      auto n = parse_u64(value);
      if (!n) return core::unexpected(HttpError(HttpError::Kind::InvalidContentLength));
      // Repeats of the same length are accepted; 5 followed by 6 is refused, because the end of
      // the body would then depend on which header is believed.
      if (length && *length != *n) return core::unexpected(HttpError(HttpError::Kind::ConflictingContentLength));
      length = *n;
    } else if (iequals(name, "transfer-encoding")) {
      for_each_token(value, [&](std::string_view coding) {
        // Parameters after a semicolon are cut off before the comparison, so "gzip, chunked;x=1"
        // counts as chunked.
        if (iequals(trim(coding.substr(0, coding.find(';'))), "chunked")) response.chunked = true;
      });
    }
    // The move has to come last: `name` and `value` above refer into *header.
    response.headers.push_back(std::move(*header));
  }
  // Chunked framing overrides a length. This waits until all headers are read because the two can
  // come in either order.
  if (!response.chunked) response.content_length = length;
  return response;
}

// Expects the line with its closing CR LF, which is cut off along with any chunk extension. The
// size is hexadecimal: "1a;x=1\r\n" gives 26.
core::Result<uint64_t, HttpError> response_chunk_size(std::string_view line) {
  const std::string text = decode_utf8_lossy(line.substr(0, line.size() - kCrlf.size()));
  const std::string_view size = trim(std::string_view(text).substr(0, text.find(';')));
  auto n = parse_u64_hex(size);
  if (!n) return core::unexpected(response_error("invalid chunk size: " + n.error()));
  return *n;
}

// Relays the upstream's chunks and trailers to the client. Unlike the request direction, an end of
// stream inside a chunk is no error here: the result is returned with `ended_in_chunk` set, so the
// caller still learns how much was written.
net::awaitable<core::Result<ResponseBodyRelay, HttpError>> relay_chunked_response(core::BufferedReader& upstream,
                                                                                  core::BoxedStream& client) {
  std::vector<char> buf(kBodyCopyBuffer);
  ResponseBodyRelay relay;
  std::string line;
  for (;;) {
    line.clear();
    auto read = co_await read_upstream_line(upstream, line, kMaxResponseChunkLine);
    if (!read) co_return core::unexpected(std::move(read).error());
    auto size = response_chunk_size(line);
    if (!size) co_return core::unexpected(std::move(size).error());
    // Checked before the line is sent, so the client never sees the size of a refused chunk. The
    // bound also keeps the addition of 2 below from overflowing.
    if (*size > kMaxResponseChunk) co_return core::unexpected(response_error("response chunk too large"));
    auto sent = co_await send(client, line);
    if (!sent) co_return core::unexpected(std::move(sent).error());
    relay.written += line.size();
    if (*size == 0) break;
    // The 2 covers the CR LF behind the data, so one copy moves both: size 5 moves 7 bytes. A
    // stream that ends between the data and that CR LF therefore also counts as ended inside the
    // chunk.
    auto end = co_await copy_bytes(upstream, client, *size + 2, buf, relay.written);
    if (!end) co_return core::unexpected(std::move(end).error());
    if (*end == CopyEnd::Eof) {
      relay.ended_in_chunk = true;
      co_return relay;
    }
  }
  std::size_t trailers = 0;
  for (;;) {
    line.clear();
    auto read = co_await read_upstream_line(upstream, line, kMaxResponseTrailerLine);
    if (!read) co_return core::unexpected(std::move(read).error());
    trailers += line.size();
    if (trailers > kMaxResponseTrailers) {
      co_return core::unexpected(response_error("response trailers exceed maximum total size"));
    }
    auto sent = co_await send(client, line);
    if (!sent) co_return core::unexpected(std::move(sent).error());
    relay.written += line.size();
    if (line == kCrlf) co_return relay;
  }
}

// Accepts only bytes from space to tilde in the reason, which is written into the client's status
// line. Line breaks, tabs and non-ASCII bytes fail; an empty reason passes.
core::Result<void, HttpError> check_response_text(const ForwardResponse& response) {
  for (unsigned char c : response.reason) {
    if (c < 0x20 || c > 0x7e) return core::unexpected(response_error("response reason contains non-printable bytes"));
  }
  return {};
}

}  // namespace

// One matching token anywhere in the list is enough, as in "keep-alive, close".
bool has_close_token(std::string_view value) {
  bool close = false;
  for_each_token(value, [&](std::string_view token) { close = close || iequals(token, "close"); });
  return close;
}

// The method is compared exactly, so it must be passed in upper case for HEAD to be recognised.
bool response_has_body(std::string_view request_method, uint16_t status) {
  return request_method != "HEAD" && !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

// Chunked wins over a length. A declared length of 0 still counts as ContentLength, which keeps
// its header in the forwarded head.
BodyFraming::Kind request_body_framing(const ForwardRequest& request) {
  if (request.chunked) return BodyFraming::Kind::Chunked;
  return request.content_length ? BodyFraming::Kind::ContentLength : BodyFraming::Kind::NoBody;
}

// NoBody is also the answer for a body that runs until the upstream closes: no header frames it,
// so forwarded_headers() has none to preserve. relay_response_body() still copies such a body.
BodyFraming::Kind response_body_framing(const ForwardResponse& response, std::string_view request_method) {
  if (!response_has_body(request_method, response.status)) return BodyFraming::Kind::NoBody;
  if (response.chunked) return BodyFraming::Kind::Chunked;
  return response.content_length ? BodyFraming::Kind::ContentLength : BodyFraming::Kind::NoBody;
}

HeaderList forwarded_headers(const HeaderList& headers, BodyFraming::Kind body) {
  HeaderList kept = filter_hop_by_hop_headers(headers);
  if (body == BodyFraming::Kind::NoBody) return kept;
  // The receiver finds the end of the body only by these; dropping one because Connection
  // names it would turn the rest of the body into a message of its own.
  const bool chunked = body == BodyFraming::Kind::Chunked;
  const std::string_view framing = chunked ? "transfer-encoding" : "content-length";
  // `kept` is an ordered subsequence of `headers`: walk both and add back the framing headers.
  HeaderList out;
  out.reserve(headers.size());
  auto next = kept.begin();
  for (const auto& header : headers) {
    // Compares name and value against the next kept header. `next` has to advance before the skip
    // below, or a dropped Content-Length would leave the walk stuck on it and later headers would
    // be taken for removed ones.
    const bool was_kept = next != kept.end() && *next == header;
    if (was_kept) ++next;
    if (chunked && iequals(header.first, "content-length")) continue;
    if (was_kept || iequals(header.first, framing)) out.push_back(header);
  }
  return out;
}

std::string encode_forward_request_head(const ForwardRequest& request) {
  std::string head;
  head.append(request.method).append(" ").append(request.path).append(" ").append(request.version).append(kCrlf);
  for (const auto& [name, value] : forwarded_headers(request.headers, request_body_framing(request))) {
    head.append(name).append(": ").append(value).append(kCrlf);
  }
  // Added after the forwarded headers for every request, so the upstream is asked to close once it
  // has answered; a response without a length can then end with the connection.
  head.append("Connection: close\r\n\r\n");
  return head;
}

// Writes HTTP/1.1 whatever version the upstream used. The space after the status stays even when
// the reason is empty, as the status line's form requires.
core::Result<std::string, HttpError> encode_forward_response_head(const ForwardResponse& response,
                                                                  BodyFraming::Kind body, bool close) {
  auto printable = check_response_text(response);
  if (!printable) return core::unexpected(std::move(printable).error());
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [name, value] : forwarded_headers(response.headers, body)) {
    // The head was split only at CR LF pairs, so a lone CR or LF can still sit inside a name or
    // value. Passing it on could make the client read one header as two.
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return core::unexpected(response_error("response header contains a line break"));
    }
    head.append(name).append(": ").append(value).append(kCrlf);
  }
  if (close) head.append("Connection: close\r\n");
  head.append(kCrlf);
  return head;
}

// `limits` is taken by value so that it lives in this coroutine's frame while
// relay_chunked_request() refers to it. The reader, stream and request are references and must
// outlive the returned awaitable.
net::awaitable<core::Result<uint64_t, HttpError>> relay_request_body(core::BufferedReader& client,
    core::BoxedStream& upstream,
                                                                     const ForwardRequest& request, BodyLimits limits) {
  if (request.chunked) co_return co_await relay_chunked_request(client, upstream, limits);
  const uint64_t length = request.content_length.value_or(0);
  // Nothing is read from the client when there is no body; waiting for bytes here could block on a
  // client that has already sent everything.
  if (length == 0) co_return uint64_t{0};
  // Refused from the declared length alone, before any body byte is read here or sent upstream.
  if (length > limits.max_body_size) co_return core::unexpected(request_error("decoded body too large"));
  std::vector<char> buf(kBodyCopyBuffer);
  uint64_t written = 0;
  auto copied = co_await copy_exact(client, upstream, length, buf, written, "unexpected EOF in body");
  if (!copied) co_return core::unexpected(std::move(copied).error());
  co_return written;
}

// Reads up to and including the blank line, then hands the whole head to the parser. Taking single
// bytes leaves the start of the body, or the head that follows an informational response, in the
// reader for the next step.
net::awaitable<core::Result<ForwardResponse, HttpError>> read_forward_response(core::BufferedReader& upstream) {
  std::string head;
  std::size_t lines = 0;
  for (;;) {
    // Checked before another byte is taken, so a head of exactly kMaxHeadBytes passes if its last
    // bytes are the blank line.
    if (head.size() > kMaxHeadBytes - 1) co_return core::unexpected(HttpError(HttpError::Kind::HeaderTooLarge));
    if (upstream.buffered().empty()) {
      auto got = co_await upstream.fill();
      if (!got) co_return core::unexpected(HttpError::io(std::move(got).error()));
      if (*got == 0) co_return core::unexpected(response_error("unexpected EOF reading response"));
    }
    head.push_back(static_cast<char>(upstream.buffered()[0]));
    upstream.consume(1);
    // `lines` rises only when a CR LF has just been completed. The blank line counts as well, and
    // this test precedes the end test, so a head with one line too many fails even if it is
    // complete.
    if (head.ends_with(kCrlf) && ++lines > kMaxResponseHeadLines) {
      co_return core::unexpected(HttpError(HttpError::Kind::TooManyHeaders));
    }
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
  }
  co_return parse_response_head(head);
}

// Picks the copy by framing: nothing, chunks, a fixed length, or everything until the upstream
// closes. A fixed-length body that ends early is an error, while a chunked one reports it through
// `ended_in_chunk`.
net::awaitable<core::Result<ResponseBodyRelay, HttpError>> relay_response_body(core::BufferedReader& upstream,
                                                                               core::BoxedStream& client,
                                                                               const ForwardResponse& response,
                                                                               std::string request_method) {
  if (!response_has_body(request_method, response.status)) co_return ResponseBodyRelay{};
  if (response.chunked) co_return co_await relay_chunked_response(upstream, client);
  std::vector<char> buf(kBodyCopyBuffer);
  ResponseBodyRelay relay;
  if (response.content_length) {
    auto end = co_await copy_bytes(upstream, client, *response.content_length, buf, relay.written);
    if (!end) co_return core::unexpected(std::move(end).error());
    if (*end == CopyEnd::Eof) co_return core::unexpected(response_error("unexpected EOF in response body"));
    co_return relay;
  }
  // With neither chunks nor a length, the end of the stream is the end of the body. The maximum
  // count serves as "no limit", so Eof is the expected way out here.
  auto end = co_await copy_bytes(upstream, client, UINT64_MAX, buf, relay.written);
  if (!end) co_return core::unexpected(std::move(end).error());
  co_return relay;
}

// Each pass relays one head. Informational ones loop back for the next head from the same reader;
// the final one is followed by its body and ends the loop.
net::awaitable<core::Result<RelayedResponse, HttpError>> relay_response(core::BufferedReader& upstream,
    core::BoxedStream& client,
                                                                       std::string request_method) {
  RelayedResponse out;
  std::size_t informational = 0;
  for (;;) {
    auto response = co_await read_forward_response(upstream);
    if (!response) co_return core::unexpected(std::move(response).error());
    if (response->status == 101) co_return core::unexpected(HttpError(HttpError::Kind::UpgradeUnsupported));
    const bool interim = response->status >= 100 && response->status <= 199;
    // The counter rises only for informational responses. With the limit of 8, the ninth fails
    // before its head is written.
    if (interim && ++informational > kMaxInformationalResponses) {
      co_return core::unexpected(HttpError(HttpError::Kind::TooManyInformationalResponses));
    }
    const bool has_body = response_has_body(request_method, response->status);
    // An informational head goes out without "Connection: close", since the final response still
    // has to follow on this connection.
    auto head = encode_forward_response_head(*response, response_body_framing(*response, request_method), !interim);
    if (!head) co_return core::unexpected(std::move(head).error());
    auto sent = co_await send(client, *head);
    if (!sent) co_return core::unexpected(std::move(sent).error());
    out.written += head->size();
    if (interim) continue;

    auto body = co_await relay_response_body(upstream, client, *response, request_method);
    if (!body) co_return core::unexpected(std::move(body).error());
    out.written += body->written;
    // A body that ran until close is never marked complete, because a finished body and a broken
    // connection can look the same.
    out.complete = !has_body || ((response->chunked || response->content_length) && !body->ended_in_chunk);
    // Moved only after `complete` has been worked out from the response's framing fields.
    out.response = std::move(*response);
    co_return out;
  }
}

}  // namespace oxbrow::protocol::http
