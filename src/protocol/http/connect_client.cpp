/*
 * Opens a tunnel through an HTTP proxy with CONNECT on an already open stream. http_connect checks
 * the credentials, writes one request, reads the response head and maps its status to a stream or
 * an error. The BufferedReader owns the stream from the start, so an error return drops the stream
 * as well, and bytes that came after the head stay in its buffer.
 */
#include "protocol/http/connect_client.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/basic_credentials.hpp"
#include "core/encoding.hpp"
#include "core/buffered_reader.hpp"
#include "core/stream_io.hpp"
#include "protocol/http/message.hpp"

namespace oxbrow::protocol::http {

namespace net = boost::asio;

namespace {

// unsigned char matters: where char is signed, a UTF-8 byte such as 0xC3 would be negative and
// count as below 0x20.
bool has_control_byte(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string connect_request(const core::TargetAddr& target, const std::optional<core::HopCredentials>& credentials) {
  const std::string authority = target.to_string();
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (credentials) {
    const core::SecretString encoded =
        core::encode_basic_credentials(credentials->username.expose(), credentials->password.expose());
    request.append("Proxy-Authorization: Basic ").append(encoded.expose()).append("\r\n");
  }
  request.append("\r\n");
  return request;
}

// Takes the response head byte by byte out of the reader's buffer, leaving what follows it.
net::awaitable<core::Result<std::string, HttpError>> read_response_head(core::BufferedReader& reader) {
  std::string head;
  head.reserve(kConnectStatusLineMax);
  std::size_t lines = 0;
  for (;;) {
    if (reader.buffered().empty()) {
      auto got = co_await reader.fill();
      if (!got) co_return core::unexpected(HttpError::io(std::move(got).error()));
      if (*got == 0) co_return core::unexpected(HttpError::malformed_response("unexpected EOF reading response"));
    }
    const char byte = static_cast<char>(reader.buffered()[0]);
    reader.consume(1);
    head.push_back(byte);
    if (byte == '\n' && head.size() >= 2 && head[head.size() - 2] == '\r' && ++lines > kConnectResponseLinesMax) {
      co_return core::unexpected(HttpError(HttpError::Kind::TooManyHeaders));
    }
    // The line count is checked before this and the size after it: a head that ends at exactly
    // kConnectResponseHeadMax bytes passes, while one that reaches that size unfinished fails.
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) co_return head;
    if (head.size() >= kConnectResponseHeadMax) co_return core::unexpected(HttpError(HttpError::Kind::HeaderTooLarge));
  }
}

core::Result<void, HttpError> status_verdict(uint16_t status) {
  // Any 2xx opens the tunnel, 204 as well as 200. No second head is read after an interim
  // response, so a 100 ends as an unexpected status.
  if (status >= 200 && status <= 299) return {};
  switch (status) {
    case 403: return core::unexpected(HttpError(HttpError::Kind::AuthFailed));
    case 407: return core::unexpected(HttpError(HttpError::Kind::AuthRequired));
    case 502: return core::unexpected(HttpError(HttpError::Kind::BadGateway));
    case 504: return core::unexpected(HttpError(HttpError::Kind::GatewayTimeout));
    default: return core::unexpected(HttpError::unexpected_status(status));
  }
}

}  // namespace

net::awaitable<core::Result<core::BoxedStream, HttpError>> http_connect(
    core::BoxedStream stream, core::TargetAddr target, std::optional<core::HopCredentials> credentials) {
  core::BufferedReader reader(std::move(stream), kConnectReadBuffer);
  // Basic authentication allows no control characters in either part, so such credentials fail
  // before a byte is sent.
  if (credentials && (has_control_byte(credentials->username.expose()) || has_control_byte(credentials->password.expose()))) {
    co_return core::unexpected(HttpError(HttpError::Kind::InvalidCredentials));
  }
  std::string request = connect_request(target, credentials);
  auto written = co_await core::write_all(reader.inner(), request);
  // The request holds the credentials in Base64, which is easily decoded. Wiping before the error
  // check covers a failed write too, and OPENSSL_cleanse is not optimised away as a plain memset
  // may be.
  OPENSSL_cleanse(request.data(), request.size());
  if (!written) co_return core::unexpected(HttpError::io(std::move(written).error()));

  auto head = co_await read_response_head(reader);
  if (!head) co_return core::unexpected(std::move(head).error());
  if (auto why = core::describe_utf8_error(*head)) co_return core::unexpected(HttpError::malformed_response("invalid UTF-8: " + *why));
  auto status = read_connect_status_line(*head, kConnectStatusLineMax);
  if (!status) co_return core::unexpected(std::move(status).error());
  auto verdict = status_verdict(*status);
  if (!verdict) co_return core::unexpected(std::move(verdict).error());
  // Without read-ahead the reader adds nothing; handing on the bare stream keeps the relay's
  // fast path open.
  if (reader.buffered().empty()) co_return std::move(reader).release();
  // Tunnel bytes that came with the head are still in the reader, so the reader itself becomes the
  // stream.
  co_return core::BoxedStream::box(std::move(reader));
}

}  // namespace oxbrow::protocol::http
