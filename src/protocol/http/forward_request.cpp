/*
 * Takes a proxy request's head off the client stream and turns it into a ForwardRequest.
 * read_forward_request gathers bytes up to the blank line under the size and line limits, then
 * hands the raw text to parse_forward_head, which checks the request line, filters the headers,
 * and derives the body framing and the close flag from the headers it kept. A failure comes back
 * as an HttpError in place of the request, never as a half-filled one.
 */
#include "protocol/http/forward_request.hpp"

#include <fmt/format.h>

#include "protocol/http/text.hpp"

namespace oxbrow::protocol::http {

namespace net = boost::asio;

net::awaitable<core::Result<ForwardRequest, HttpError>> read_forward_request(core::BufferedReader& reader) {
  std::string head;
  std::optional<std::size_t> lines;
  for (;;) {
    // Tested before the next byte is taken, so a head of exactly kMaxHeadBytes passes if its last
    // byte completes the blank line.
    if (head.size() > kMaxHeadBytes - 1) co_return core::unexpected(HttpError(HttpError::Kind::HeaderTooLarge));
    if (reader.buffered().empty()) {
      auto got = co_await reader.fill();
      if (!got) co_return core::unexpected(HttpError::io(std::move(got).error()));
      if (*got == 0) co_return core::unexpected(HttpError::malformed_request("unexpected EOF reading request"));
    }
    head.push_back(static_cast<char>(reader.buffered()[0]));
    reader.consume(1);
    if (head.size() < 4) continue;
    if (head.ends_with("\r\n\r\n")) break;
    if (head.ends_with("\r\n")) {
      // The request line's CRLF sets the count to 0 and each later one adds 1: 128 header lines
      // pass, the 129th fails. The blank line has already left the loop above.
      lines = lines ? *lines + 1 : 0;
      if (*lines > kMaxForwardHeaderLines) co_return core::unexpected(HttpError(HttpError::Kind::TooManyHeaders));
    }
  }
  co_return parse_forward_head(head);
}

core::Result<ForwardRequest, HttpError> parse_forward_head(std::string_view raw) {
  const std::string text = decode_utf8_lossy(raw);
  const std::string_view head = text;
  // Yields the text between CRLFs. After the last piece `at` is size + 2, past the end, so the
  // next call returns nullopt.
  auto next_piece = [&, at = std::size_t{0}]() mutable -> std::optional<std::string_view> {
    if (at > head.size()) return std::nullopt;
    auto end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const auto piece = head.substr(at, end - at);
    at = end + 2;
    return piece;
  };
  const auto request_line = next_piece().value_or(std::string_view{});
  const auto tokens = split_whitespace(request_line);
  if (tokens.size() != 3) {
    return core::unexpected(
        HttpError::malformed_request(fmt::format("expected 3 parts in request line, got {}", tokens.size())));
  }
  if (tokens[2] != "HTTP/1.0" && tokens[2] != "HTTP/1.1") {
    return core::unexpected(HttpError::malformed_request(fmt::format("unsupported HTTP version: {}", tokens[2])));
  }
  auto target = parse_absolute_uri(tokens[1]);
  if (!target) return core::unexpected(std::move(target).error());

  ForwardRequest request;
  request.method = std::string(tokens[0]);
  request.version = std::string(tokens[2]);
  request.target = std::move(target->target);
  request.path = std::move(target->path);
  while (auto piece = next_piece()) {
    if (piece->empty()) break;
    auto header = split_header_line(*piece);
    if (!header || iequals(header->first, "proxy-authorization")) continue;
    request.headers.push_back(std::move(*header));
  }
  auto framing = body_framing_from_headers(request.headers);
  if (!framing) return core::unexpected(std::move(framing).error());
  switch (framing->kind()) {
    case BodyFraming::Kind::NoBody: break;
    case BodyFraming::Kind::ContentLength:
      // A length of 0 is recorded, yet leaves has_body false.
      request.content_length = framing->length();
      request.has_body = framing->length() > 0;
      break;
    case BodyFraming::Kind::Chunked:
      request.chunked = true;
      request.has_body = true;
      break;
  }
  request.connection_close = requests_connection_close(request.headers);
  return request;
}

bool requests_connection_close(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "connection")) continue;
    std::size_t start = 0;
    // In "keep-alive, close" the comma at 10 makes the next start 11, and " close" is trimmed
    // before comparing. After the last item start is size + 1, which ends the loop.
    while (start <= value.size()) {
      auto comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      if (iequals(trim(std::string_view(value).substr(start, comma - start)), "close")) return true;
      start = comma + 1;
    }
  }
  return false;
}

}  // namespace oxbrow::protocol::http
