#pragma once
// The client end of vexo's backward mode: one channel at a time, dialled to the backward server
// directly or through HTTP CONNECT and SOCKS5 jumps, opened with the raw credentials text and
// relayed to the default target.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/hop.hpp"
#include "core/resolver.hpp"
#include "core/result.hpp"
#include "core/secret_string.hpp"
#include "core/stream.hpp"
#include "core/tcp_keepalive.hpp"
#include "protocol/reverse/client.hpp"
#include "protocol/reverse/error.hpp"

namespace oxbrow::protocol::reverse {

// "user:password" with both, the one given with one, "" with none.
core::SecretString join_credentials(const std::optional<std::string>& user,
                                    const std::optional<core::SecretString>& password);

struct BackwardClientSettings {
  core::SecretString credentials;
  std::optional<core::ProxyChain> backward_chain;
  Endpoint server_addr;
  std::uint64_t reconnect_initial_ms = 1000;
  std::uint64_t reconnect_max_ms = 30000;
  std::uint64_t heartbeat_ms = 60000;
  std::uint64_t target_connect_timeout_ms = 10000;
  // Probes of the connection while it waits for an external client; no configuration key sets
  // them.
  core::KeepaliveProbes keepalive;
};

class BackwardClient {
 public:
  BackwardClient(BackwardClientSettings settings, std::shared_ptr<const ReverseRoutePolicy> policy,
                 const core::Clock& clock = core::steady_clock(), const core::Resolver& resolver = core::system_resolver());

  // Channels one after another, for as long as it is awaited.
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<core::Result<void, ReverseError>> run_channel();

 private:
  boost::asio::awaitable<core::Result<core::BoxedStream, ReverseError>> dial();

  BackwardClientSettings settings_;
  std::shared_ptr<const ReverseRoutePolicy> policy_;
  const core::Clock* clock_;
  const core::Resolver* resolver_;
};

}  // namespace oxbrow::protocol::reverse
