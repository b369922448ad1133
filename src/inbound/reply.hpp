#pragma once
// What a client is told about its connect, in its own protocol: the success reply before the
// relay, or the error reply for a failed connect. Each protocol has one instance, made once
// for the program; every accepted connect points at its protocol's.

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "inbound/connect_failure.hpp"

namespace oxbrow::inbound {

using ReplyResult = core::Result<void, core::AnyError>;

class Reply {
 public:
  virtual ~Reply() = default;
  // The protocol the client arrived by, as routing and reports name it.
  virtual core::InboundProtocol protocol() const noexcept = 0;
  virtual boost::asio::awaitable<ReplyResult> success(core::BoxedStream& client) const = 0;
  virtual boost::asio::awaitable<ReplyResult> failure(core::BoxedStream& client,
                                                      const ConnectFailure& failure) const = 0;
};

// The reply of protocols without replies of their own (HTTP/2, WebSocket, Shadowsocks,
// ShadowsocksR, Trojan, raw): nothing on success, and on failure the stream ended as failed
// (see StreamImpl::async_fail).
class SilentReply final : public Reply {
 public:
  explicit constexpr SilentReply(core::InboundProtocol protocol) noexcept : protocol_(protocol) {}
  core::InboundProtocol protocol() const noexcept override { return protocol_; }
  boost::asio::awaitable<ReplyResult> success(core::BoxedStream& client) const override;
  boost::asio::awaitable<ReplyResult> failure(core::BoxedStream& client, const ConnectFailure& failure) const override;

 private:
  core::InboundProtocol protocol_;
};

}  // namespace oxbrow::inbound
