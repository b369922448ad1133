/*
 * Reads one CR LF line a byte at a time, refilling the reader only when its buffer is empty, so
 * the bytes after the LF stay buffered for the next read. Both entry points share one loop and
 * differ in the error they make for a bad line; a failed fill is an I/O error in both.
 */
#include "protocol/http/line_reader.hpp"

namespace oxbrow::protocol::http {

namespace net = boost::asio;

namespace {

using MakeError = HttpError (*)(std::string);

// Appends one CR LF line to `line`; the limit counts only the bytes appended.
net::awaitable<core::Result<void, HttpError>> read_crlf_line(core::BufferedReader& reader, std::string& line,
                                                             std::size_t max, MakeError make_error) {
  const std::size_t start = line.size();
  if (max == 0) co_return core::unexpected(make_error("line too long"));
  for (;;) {
    if (reader.buffered().empty()) {
      auto got = co_await reader.fill();
      if (!got) co_return core::unexpected(HttpError::io(std::move(got).error()));
      if (*got == 0) co_return core::unexpected(make_error(line.size() > start ? "incomplete line" : "unexpected EOF"));
    }
    const char c = static_cast<char>(reader.buffered()[0]);
    reader.consume(1);
    // Looking only past start keeps a CR that the caller's text already ended with from pairing
    // with an LF read here.
    const bool after_cr = line.size() > start && line.back() == '\r';
    line.push_back(c);
    if (c == '\n' && after_cr) co_return core::Result<void, HttpError>{};
    // A peer that ends lines at a bare CR or LF would see a different message in these bytes.
    if (c == '\n' || after_cr) co_return core::unexpected(make_error("bare CR or LF in line"));
    // Tested after the terminator, so a line of exactly max bytes passes: with max 2, CR LF
    // succeeds and "ab" fails at the b.
    if (line.size() - start == max) co_return core::unexpected(make_error("line too long"));
  }
}

}  // namespace

net::awaitable<core::Result<std::string, HttpError>> read_client_line(core::BufferedReader& client, std::size_t max) {
  std::string line;
  auto done = co_await read_crlf_line(client, line, max, &HttpError::malformed_request);
  if (!done) co_return core::unexpected(std::move(done).error());
  co_return line;
}

net::awaitable<core::Result<void, HttpError>> read_upstream_line(core::BufferedReader& upstream, std::string& line,
                                                                 std::size_t max) {
  return read_crlf_line(upstream, line, max, &HttpError::malformed_response);
}

}  // namespace oxbrow::protocol::http
