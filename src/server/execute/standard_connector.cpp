#include "server/execute/standard_connector.hpp"

#include <sstream>
#include <vector>

#include "core/chain.hpp"
#include "core/dial.hpp"

namespace oxbrow::server {

namespace net = boost::asio;

net::awaitable<core::Result<core::BoxedStream, core::ConnectError>> StandardConnector::dial(
    const core::TargetAddr& target, const DialOptions& options) const {
  co_return co_await core::dial_tcp(target, options, *executor_->resolver);
}

net::awaitable<core::Result<core::BoxedStream, core::ChainError>> StandardConnector::connect_chain(
    const core::ProxyChain& chain, const core::TargetAddr& target, const DialOptions& options) const {
  if (!options.local_bind || chain.hops.empty() || chain.hops.front().local_bind) {
    co_return co_await core::connect_chain(*executor_, chain.hops, target);
  }
  std::vector<core::Hop> hops = chain.hops;
  std::ostringstream local;
  local << *options.local_bind;
  hops.front().local_bind = local.str();
  co_return co_await core::connect_chain(*executor_, hops, target);
}

}  // namespace oxbrow::server
