#pragma once
// What the connection server knows of the listener and the service while it handles one
// client connection. The runtime's connection task builds one per accepted connection and
// hands it, owned, to handle_connection; execution borrows it. Shared members belong to the
// service and are only read here (their counters are atomic).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/async/semaphore.hpp"
#include "core/clock.hpp"
#include "core/dial.hpp"
#include "core/error.hpp"
#include "core/hop.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "metrics/sink.hpp"
#include "routing/table.hpp"
#include "server/accept.hpp"
#include "inbound/identity.hpp"
#include "udp/runtime.hpp"

namespace oxbrow::server {

using core::DialOptions;

// The outbound side of connects: a direct dial, or a dial of the first hop followed by every
// hop's handshake. It arms no timer; connect_upstream bounds both. Shared by the connections
// of a service.
class UpstreamConnector {
 public:
  virtual ~UpstreamConnector() = default;
  virtual boost::asio::awaitable<core::Result<core::BoxedStream, core::ConnectError>> dial(
      const core::TargetAddr& target, const DialOptions& options) const = 0;
  // `options` are those of the first hop's dial.
  virtual boost::asio::awaitable<core::Result<core::BoxedStream, core::ChainError>> connect_chain(
      const core::ProxyChain& chain, const core::TargetAddr& target, const DialOptions& options) const = 0;
};

using udp::UdpAssociation;
using udp::UdpRuntime;

struct ConnectionContext {
  std::string listener_name;
  // The client's address; for a Unix-socket listener 127.0.0.1 port 0.
  std::optional<boost::asio::ip::tcp::endpoint> peer_addr;
  // The configuration generation current when the connection was accepted.
  uint64_t generation = 0;
  // Local address outgoing connections bind to ("ip:port" or "[v6]:port").
  std::optional<core::LocalBind> local_bind;
  // timeouts.handshake: bounds the accept phase.
  core::Clock::duration handshake_timeout = std::chrono::seconds(10);
  // timeouts.connect: bounds each routed connect and each UDP association's opening.
  core::Clock::duration connect_timeout = std::chrono::seconds(10);
  // The listener's protocols, fixed target, authentication and protocol acceptors.
  std::shared_ptr<const AcceptSettings> accept;
  std::shared_ptr<routing::RouteResolver> router;
  std::shared_ptr<metrics::MetricsSink> metrics;
  std::shared_ptr<UdpRuntime> udp_runtime;
  // Required: how routed connects reach the network (a StandardConnector outside tests), and
  // with it the service's hop table and its TLS client configurations.
  std::shared_ptr<const UpstreamConnector> connector;
  // Must outlive the context.
  const core::Clock* clock = &core::steady_clock();
  // Fires when the service stops its connections. Read by handlers whose work outlives their
  // own task's cancellation (the HTTP/2 listener's tunnels).
  core::async::CancellationToken cancel;
  // The listener's connection limit; none: unbounded. Each tunnel of an HTTP/2 connection
  // takes a slot of its own besides the connection's.
  std::shared_ptr<core::async::Semaphore> connection_slots;
};

}  // namespace oxbrow::server
