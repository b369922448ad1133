/*
 * Runs the server's half of the login: one line is read, cut at its first colon and compared with
 * the expected user and password, and one byte answers it. Only a complete line gets an answer; a
 * peer that ends early, or fills the limit without a line feed, gets no byte and the caller gets
 * an error. The payload comes back to the caller only after the acceptance byte has been written.
 */
#include "protocol/reverse/control_auth.hpp"

#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/encoding.hpp"
#include "core/stream_io.hpp"
#include "protocol/http/text.hpp"

namespace oxbrow::protocol::reverse {
namespace {

namespace net = boost::asio;

net::awaitable<core::Result<void, ReverseError>> write_byte(core::BoxedStream& stream, unsigned char byte) {
  const std::array<unsigned char, 1> bytes{byte};
  auto written = co_await core::write_all(stream, net::buffer(bytes), "write zero");
  if (!written) co_return core::unexpected(ReverseError::io(written.error()));
  co_return core::Result<void, ReverseError>{};
}

// Reads until and including the first line feed, taking at most kMaxAuthLine bytes. Bytes the
// read brought in beyond the line feed are dropped: a client waits for the answer before
// sending anything else.
net::awaitable<core::Result<std::string, core::IoError>> read_auth_line(core::BoxedStream& stream) {
  std::string line;
  line.reserve(1024);
  std::array<char, kMaxAuthLine> chunk{};
  while (line.size() < kMaxAuthLine) {
    // Never asks for more than is left of the limit: with 4000 bytes held, at most 96 are read.
    const std::size_t room = kMaxAuthLine - line.size();
    auto [ec, n] = co_await stream.async_read_some(net::buffer(chunk.data(), room), net::as_tuple(net::use_awaitable));
    if (ec == net::error::eof || (!ec && n == 0)) break;
    if (ec) co_return core::unexpected(core::IoError::from_error_code(ec));
    const std::string_view got(chunk.data(), n);
    if (const auto end = got.find('\n'); end != std::string_view::npos) {
      // The line feed is kept, as the caller tells a complete line from a cut-off one by it.
      line.append(got.substr(0, end + 1));
      break;
    }
    line.append(got);
  }
  co_return line;
}

}  // namespace

net::awaitable<core::Result<void, ReverseError>> write_auth_ack(core::BoxedStream& stream) {
  co_return co_await write_byte(stream, kAuthAccepted);
}

// "a:b:c" gives user "a" and password "b:c". Both are views into the text behind `payload`, which
// must outlive them.
std::pair<std::string_view, std::string_view> split_auth_payload(std::string_view payload) noexcept {
  const auto colon = payload.find(':');
  if (colon == std::string_view::npos) return {payload, {}};
  return {payload.substr(0, colon), payload.substr(colon + 1)};
}

std::string redact_auth_payload(std::string_view payload) {
  if (payload.empty()) return {};
  const auto colon = payload.find(':');
  if (colon == std::string_view::npos) return "****";
  return std::string(payload.substr(0, colon)) + ":****";
}

net::awaitable<core::Result<std::string, ReverseError>> verify_control_auth(core::BoxedStream& stream,
                                                                           std::string_view user,
                                                                           std::string_view password) {
  auto line = co_await read_auth_line(stream);
  if (!line) co_return core::unexpected(ReverseError::io(line.error()));
  if (line->empty()) co_return core::unexpected(ReverseError::connection_closed());
  if (line->back() != '\n') co_return core::unexpected(ReverseError::authentication_failed());
  line->pop_back();
  // The comparison is made on the decoded text, which the two views below point into, so `payload`
  // must not change before they are compared.
  std::string payload = protocol::http::decode_utf8_lossy(*line);
  const auto [got_user, got_password] = split_auth_payload(payload);
  // Both comparisons run before either result is used, so a wrong user does not skip the
  // password's.
  const bool user_ok = core::constant_time_eq(got_user, user);
  const bool password_ok = core::constant_time_eq(got_password, password);
  if (user_ok && password_ok) {
    auto acked = co_await write_auth_ack(stream);
    if (!acked) co_return core::unexpected(acked.error());
    co_return payload;
  }
  auto refused = co_await write_byte(stream, kAuthRejected);
  if (!refused) co_return core::unexpected(refused.error());
  co_return core::unexpected(ReverseError::authentication_failed());
}

}  // namespace oxbrow::protocol::reverse
