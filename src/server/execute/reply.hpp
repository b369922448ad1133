#pragma once
// What a client is told about its connect, in its own protocol: the success reply before the
// relay, or the error reply for a failed connect. Protocols without replies of their own get
// nothing on success and their stream ended as failed on failure (see StreamImpl::async_fail).

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "server/connect_failure.hpp"
#include "inbound/identity.hpp"

namespace oxbrow::server {

using inbound::ClientProtocol;
using inbound::ReplyContext;

using ReplyResult = core::Result<void, core::AnyError>;

// The 51-byte 504 for Timeout, the 45-byte 403 for PolicyDenied, the 47-byte 502 otherwise.
std::string_view http_error_reply(const ConnectFailure& failure) noexcept;
// The SOCKS5 REP code for a failure.
uint8_t socks5_reply_code(const ConnectFailure& failure) noexcept;

// Fails with "mismatched protocol and reply context", writing nothing, for a pair that does
// not belong together.
boost::asio::awaitable<ReplyResult> send_success_reply(core::BoxedStream& client, ClientProtocol protocol,
                                                       ReplyContext reply);
boost::asio::awaitable<ReplyResult> send_error_reply(core::BoxedStream& client, ClientProtocol protocol,
                                                     ReplyContext reply, const ConnectFailure& failure);
// The HTTP error reply alone, written in full; nothing is flushed or shut down afterwards.
boost::asio::awaitable<core::Result<void, core::IoError>> write_http_error_reply(core::BoxedStream& client,
                                                                                 const ConnectFailure& failure);

}  // namespace oxbrow::server
