/*
 * Forwards direct dials and proxy chains to the core functions, supplying the resolver or the hop
 * table from the shared table this connector keeps alive.
 */
#include "server/execute/standard_connector.hpp"

#include "core/chain.hpp"
#include "core/dial.hpp"

namespace oxbrow::server {

namespace net = boost::asio;

net::awaitable<core::Result<core::BoxedStream, core::ConnectError>> StandardConnector::dial(
    const core::TargetAddr& target, const DialOptions& options) const {
  co_return co_await core::dial_tcp(target, options, *table_->resolver);
}

net::awaitable<core::Result<core::BoxedStream, core::ChainError>> StandardConnector::connect_chain(
    const core::ProxyChain& chain, const core::TargetAddr& target, const DialOptions& options) const {
  // Of the dial options, only the local bind is passed on to the chain.
  co_return co_await core::connect_chain(*table_, chain.hops, target, options.local_bind);
}

}  // namespace oxbrow::server
