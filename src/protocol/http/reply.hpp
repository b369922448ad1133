#pragma once
// The replies an HTTP CONNECT client gets to its connect, and the HTTP error reply a forward
// request gets for a failed connect.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "inbound/connect_failure.hpp"
#include "inbound/reply.hpp"

namespace oxbrow::protocol::http {

// "200 Connection Established" on success, the error reply on failure.
class HttpReply final : public inbound::Reply {
 public:
  core::InboundProtocol protocol() const noexcept override { return core::InboundProtocol::Http; }
  boost::asio::awaitable<inbound::ReplyResult> success(core::BoxedStream& client) const override;
  boost::asio::awaitable<inbound::ReplyResult> failure(core::BoxedStream& client,
                                                       const inbound::ConnectFailure& failure) const override;
};

// The one instance every CONNECT request carries.
const inbound::Reply& connect_reply() noexcept;

// The 51-byte 504 for Timeout, the 45-byte 403 for PolicyDenied, the 47-byte 502 otherwise.
std::string_view http_error_reply(const inbound::ConnectFailure& failure) noexcept;
// The HTTP error reply alone, written in full; nothing is flushed or shut down afterwards.
boost::asio::awaitable<core::Result<void, core::IoError>> write_http_error_reply(
    core::BoxedStream& client, const inbound::ConnectFailure& failure);

}  // namespace oxbrow::protocol::http
