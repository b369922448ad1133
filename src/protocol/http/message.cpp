/*
 * Turns header text into decisions and back: it splits lines, derives how a body is framed, and
 * writes request and response heads. Both encoders run their headers through the hop-by-hop filter
 * before adding a Connection line of their own, so a received Connection header never reaches the
 * other side. Failures come back as an HttpError or an empty optional, and no partly built head is
 * returned.
 */
#include "protocol/http/message.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "protocol/http/authority.hpp"
#include "protocol/http/text.hpp"

namespace oxbrow::protocol::http {

namespace {

// Calls `f` with every trimmed, non-empty comma-separated piece of `value`.
template <class F>
void for_each_token(std::string_view value, F&& f) {
  // For "a,,b" f sees a and b. With no comma left, start becomes size + 1 and ends the loop, so an
  // empty value makes one pass and yields nothing.
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const auto piece = trim(value.substr(start, comma - start));
    if (!piece.empty()) f(piece);
    start = comma + 1;
  }
}

// Kept in lower case because the filter lowers a name before looking it up here. Transfer-Encoding
// is not listed, as the filter has a separate rule for it.
constexpr std::string_view kHopByHop[] = {
    "te", "upgrade", "trailers", "connection", "keep-alive", "proxy-connection",
    "proxy-authenticate", "proxy-authorization"};

}  // namespace

std::optional<Header> split_header_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto name = trim(line.substr(0, colon));
  const auto value = trim(line.substr(colon + 1));
  // The check follows the trim, so a line's own CR LF is harmless: "a: b\r\n" gives a and b, while
  // a break between other characters rejects the line.
  if (name.empty() || has_line_break_or_nul(name) || has_line_break_or_nul(value)) return std::nullopt;
  return Header{std::string(name), std::string(value)};
}

core::Result<BodyFraming, HttpError> body_framing_from_headers(const HeaderList& headers) {
  // Both lists gather values across repeated headers before anything is decided, so "gzip" in one
  // Transfer-Encoding and "chunked" in the next count as "gzip, chunked", in that order.
  std::vector<std::string> codings;
  std::vector<uint64_t> lengths;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "transfer-encoding")) {
      for_each_token(value, [&](std::string_view c) { codings.emplace_back(c); });
    } else if (iequals(name, "content-length")) {
      auto n = parse_u64(trim(value));
      if (!n) return core::unexpected(HttpError(HttpError::Kind::InvalidContentLength));
      lengths.push_back(*n);
    }
  }
  if (!lengths.empty()) {
    // Lengths are compared as numbers: 5 and 05 agree and give 5, while 5 and 6 conflict.
    if (std::any_of(lengths.begin(), lengths.end(), [&](uint64_t n) { return n != lengths.front(); })) {
      return core::unexpected(HttpError(HttpError::Kind::ConflictingContentLength));
    }
    // With both headers present, two readers could disagree on where the body ends, so neither is
    // preferred and the message is refused.
    if (!codings.empty()) return core::unexpected(HttpError(HttpError::Kind::TransferEncodingWithContentLength));
    return BodyFraming::content_length(lengths.front());
  }
  if (codings.empty()) return BodyFraming::no_body();
  auto is_chunked = [](const std::string& c) { return iequals(c, "chunked"); };
  // "chunked, gzip" stops here because its last coding does not mark the end of the body. "gzip,
  // chunked" passes this test and fails at the next one, which names gzip.
  if (std::any_of(codings.begin(), codings.end(), is_chunked) && !is_chunked(codings.back())) {
    return core::unexpected(HttpError(HttpError::Kind::ChunkedNotFinal));
  }
  const auto other = std::find_if_not(codings.begin(), codings.end(), is_chunked);
  if (other != codings.end()) return core::unexpected(HttpError::unsupported_transfer_encoding(*other));
  return BodyFraming::chunked();
}

core::Result<uint64_t, HttpError> parse_chunk_size(std::string_view line) {
  if (line.empty()) return core::unexpected(HttpError::malformed_request("empty chunk size"));
  // Without a ';' the find gives npos and substr takes the whole line. "1a;x=y" leaves "1a", which
  // reads as 26.
  const auto size_part = line.substr(0, line.find(';'));
  if (size_part.empty()) return core::unexpected(HttpError::malformed_request("empty chunk size"));
  // Checked before trim, which expects UTF-8 text.
  if (!core::is_valid_utf8(size_part)) {
    return core::unexpected(HttpError::malformed_request("invalid chunk size encoding"));
  }
  auto size = parse_u64_hex(trim(size_part));
  if (!size) return core::unexpected(HttpError::malformed_request("invalid chunk size"));
  return *size;
}

// True for any non-empty expectation, not just "100-continue"; an Expect header holding only
// commas and spaces does not count.
bool has_expectation(const HeaderList& headers) {
  bool found = false;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "expect")) for_each_token(value, [&](std::string_view) { found = true; });
  }
  return found;
}

HeaderList filter_hop_by_hop_headers(const HeaderList& headers) {
  // A first pass collects the names, since a Connection header may come after the headers it
  // lists.
  std::set<std::string, std::less<>> listed;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "connection")) for_each_token(value, [&](std::string_view t) { listed.insert(to_lower_ascii(t)); });
  }
  HeaderList kept;
  for (const auto& header : headers) {
    const auto lower = to_lower_ascii(header.first);
    if (std::find(std::begin(kHopByHop), std::end(kHopByHop), lower) != std::end(kHopByHop)) continue;
    // Only a value that is exactly "chunked", in either case, gets past this line, and a
    // Connection header that lists the name still removes it below.
    if (lower == "transfer-encoding" && !iequals(header.second, "chunked")) continue;
    if (listed.count(lower) != 0) continue;
    kept.push_back(header);
  }
  return kept;
}

std::string encode_upstream_request_head(std::string_view method, std::string_view target,
                                         std::string_view version, const HeaderList& headers) {
  std::string head = fmt::format("{} {} {}\r\n", method, target, version);
  for (const auto& [name, value] : filter_hop_by_hop_headers(headers)) head += fmt::format("{}: {}\r\n", name, value);
  head += "Connection: close\r\n\r\n";
  return head;
}

core::Result<std::string, HttpError> encode_response_head(const ResponseHead& response, bool close) {
  const auto kept = filter_hop_by_hop_headers(response.headers);
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7e.
  // An empty reason passes and leaves a space after the status.
  if (std::any_of(response.reason.begin(), response.reason.end(), [](char c) { return c < 0x20 || c > 0x7e; })) {
    return core::unexpected(HttpError::malformed_response("response reason contains non-printable bytes"));
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, response.reason);
  for (const auto& [name, value] : kept) {
    // Only headers that survived the filter are checked, so a break in a dropped header does not
    // fail the response.
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return core::unexpected(HttpError::malformed_response("response header contains a line break"));
    }
    head += fmt::format("{}: {}\r\n", name, value);
  }
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

core::Result<AbsoluteTarget, HttpError> parse_absolute_uri(std::string_view uri) {
  std::string_view rest;
  uint16_t default_port = 0;
  if (uri.starts_with("http://")) {
    rest = uri.substr(7);
    default_port = 80;
  } else if (uri.starts_with("https://")) {
    rest = uri.substr(8);
    default_port = 443;
  } else {
    return core::unexpected(HttpError::malformed_request(fmt::format("absolute URI required, got: {}", uri)));
  }
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  auto target = parse_uri_authority(authority, default_port);
  if (!target) return core::unexpected(HttpError::target_parse_error(target.error().to_string()));
  return AbsoluteTarget{std::move(*target), std::move(path)};
}

core::Result<uint16_t, HttpError> read_connect_status_line(std::string_view response, std::size_t max_line) {
  if (response.empty()) return core::unexpected(HttpError::malformed_response("empty response"));
  auto line = response.substr(0, response.find('\n'));
  // A CR is removed only when an LF followed it. If the response has no LF, the line is the whole
  // response and its CR counts towards max_line.
  if (line.size() < response.size() && line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > max_line) return core::unexpected(HttpError::malformed_response("status line too long"));
  const auto pieces = split_whitespace(line);
  // "HTTP/1.1 200 OK" gives 200; the reason may be missing, but the status may not.
  if (pieces.size() < 2) {
    return core::unexpected(HttpError::malformed_response(fmt::format("invalid status line: {}", line)));
  }
  auto status = parse_u16(pieces[1]);
  if (!status) return core::unexpected(HttpError::malformed_response("invalid status code: " + status.error()));
  return *status;
}

}  // namespace oxbrow::protocol::http
