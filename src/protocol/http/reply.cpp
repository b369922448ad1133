/*
 * Answers the client with fixed text: a 200 once the connect has succeeded, otherwise an error
 * chosen by the kind of failure. HttpReply::failure sends its bytes through write_http_error_reply
 * and differs from it only in wrapping the I/O error as an AnyError.
 */
#include "protocol/http/reply.hpp"

#include <span>

#include "core/stream_io.hpp"

namespace oxbrow::protocol::http {

namespace net = boost::asio;
using inbound::ConnectFailure;
using inbound::ReplyResult;

namespace {

// These views point at string literals, which outlive any suspended write that is still reading
// them.
constexpr std::string_view kGatewayTimeout = "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n";
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
// It has no "Connection: close", because the connection carries on as the tunnel and the bytes
// after the blank line belong to it.
constexpr std::string_view kConnectionEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// constinit rules out run-time initialisation, so connect_reply works even while other static
// objects are being built.
constinit const HttpReply kConnectReply;

ReplyResult from_io(const core::Result<void, core::IoError>& result) {
  if (result) return {};
  return core::unexpected(core::AnyError::from_io(result.error()));
}

std::span<const uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

const inbound::Reply& connect_reply() noexcept { return kConnectReply; }

std::string_view http_error_reply(const ConnectFailure& failure) noexcept {
  switch (failure.kind()) {
    case ConnectFailure::Kind::Timeout: return kGatewayTimeout;
    case ConnectFailure::Kind::PolicyDenied: return kForbidden;
    // A kind without a case of its own, including one added later, gets the 502.
    default: return kBadGateway;
  }
}

net::awaitable<core::Result<void, core::IoError>> write_http_error_reply(core::BoxedStream& client,
                                                                         const ConnectFailure& failure) {
  co_return co_await core::write_all(client, bytes_of(http_error_reply(failure)));
}

net::awaitable<ReplyResult> HttpReply::success(core::BoxedStream& client) const {
  const auto written = co_await core::write_all(client, bytes_of(kConnectionEstablished));
  co_return from_io(written);
}

net::awaitable<ReplyResult> HttpReply::failure(core::BoxedStream& client, const ConnectFailure& failure) const {
  const auto written = co_await write_http_error_reply(client, failure);
  co_return from_io(written);
}

}  // namespace oxbrow::protocol::http
