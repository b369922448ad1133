#include "inbound/reply.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oxbrow::inbound {

namespace net = boost::asio;

net::awaitable<ReplyResult> SilentReply::success(core::BoxedStream&) const { co_return ReplyResult{}; }

net::awaitable<ReplyResult> SilentReply::failure(core::BoxedStream& client, const ConnectFailure&) const {
  // The client learns of the failure from the end of the stream, which says so where its
  // protocol can (an HTTP/2 reset, a WebSocket Close status); an error means it has gone
  // already.
  co_await client.async_fail(net::as_tuple(net::use_awaitable));
  co_return ReplyResult{};
}

}  // namespace oxbrow::inbound
