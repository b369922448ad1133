#pragma once
// The standalone Shadowsocks UDP server: Shadowsocks UDP in the vexo chunked form on a socket of
// its own, without a control connection. Clients are known by their source address; each has
// its own flows, and answers go back sealed in the same form.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/clock.hpp"
#include "protocol/shadowsocks/stats.hpp"
#include "udp/stats.hpp"
#include "core/resolver.hpp"
#include "core/secret_string.hpp"
#include "protocol/shadowsocks/method.hpp"
#include "routing/table.hpp"
#include "udp/dispatch.hpp"
#include "udp/flow.hpp"

namespace oxbrow::protocol::shadowsocks::udp {

// The generic relay the server runs on.
using oxbrow::udp::FlowTable;
using oxbrow::udp::UdpEndpoint;
using oxbrow::udp::UdpRelayError;
using oxbrow::udp::UdpRelayStats;
using oxbrow::udp::UdpSocket;

struct ShadowsocksUdpServerConfig {
  std::string listener_name;
  core::SecretString password;
  ShadowsocksMethod method = ShadowsocksMethod::Aes256Gcm;
  core::Clock::duration idle_timeout = std::chrono::seconds(60);
  core::Clock::duration target_idle_timeout = std::chrono::seconds(30);
  // The most clients, and the most flows over all clients.
  std::size_t max_associations_global = 1024;
  std::size_t max_targets_per_association = 64;
  std::size_t max_datagram_size = 65535;
  bool allow_private_egress = true;
  // Where every flow's socket is bound, and how long a SOCKS5 upstream has to grant its
  // association: the listener's, as for its SOCKS5 associations.
  UdpEndpoint upstream_udp_bind{boost::asio::ip::address_v4::loopback(), 0};
  core::Clock::duration upstream_connect_timeout = std::chrono::seconds(10);
  std::shared_ptr<routing::RouteResolver> router;
  std::shared_ptr<UdpRelayStats> stats;
  std::shared_ptr<ShadowsocksStats> shadowsocks_stats;
  const core::Clock* clock = &core::steady_clock();
  const core::Resolver* resolver = &core::system_resolver();
  // How flows through an upstream hop open, one row per protocol.
  oxbrow::udp::UdpUpstreamTable upstreams;
};

struct StandaloneClient {
  // Shared with the openings of its flows, which hold it weakly.
  std::shared_ptr<FlowTable> flows = std::make_shared<FlowTable>();
  core::Clock::time_point last_seen;
};

struct UdpEndpointHash {
  std::size_t operator()(const UdpEndpoint& e) const noexcept;
};

using ClientTable = std::unordered_map<UdpEndpoint, StandaloneClient, UdpEndpointHash>;

class ShadowsocksUdpServer {
 public:
  // Ends with ok once `shutdown` is cancelled, with Io when receiving fails.
  static boost::asio::awaitable<core::Result<void, UdpRelayError>> run(ShadowsocksUdpServerConfig config,
                                                                       UdpSocket socket,
                                                                       core::async::CancellationToken shutdown);

  // Removes flows unused for `target_idle_timeout` (counted as reaps) and clients unseen for
  // `idle_timeout` with whatever flows they still hold (not counted as reaps). A client waiting
  // for a flow to open is not idle.
  static void reap_idle(ClientTable& clients, core::Clock::time_point now, core::Clock::duration idle_timeout,
                        core::Clock::duration target_idle_timeout, UdpRelayStats& stats);
  static void drain_flows(ClientTable& clients, UdpRelayStats& stats);
};

}  // namespace oxbrow::protocol::shadowsocks::udp
