#pragma once
// The SOCKS5 UDP association: one task per association that receives its client's datagrams
// on the relay socket, routes each into a target flow, sends the flows' answers back with the
// SOCKS5 UDP header in front, and ends on idleness, cancellation or a socket failure.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/channel.hpp"
#include "core/clock.hpp"
#include "core/resolver.hpp"
#include "routing/table.hpp"
#include "udp/dispatch.hpp"
#include "udp/flow.hpp"
#include "udp/registry.hpp"
#include "udp/stats.hpp"

namespace oxbrow::protocol::socks::udp {

// The generic relay an association runs on.
using oxbrow::udp::FlowOpenings;
using oxbrow::udp::FlowTable;
using oxbrow::udp::UdpAssociationHandle;
using oxbrow::udp::UdpAssociationId;
using oxbrow::udp::UdpAssociationRegistry;
using oxbrow::udp::UdpEndpoint;
using oxbrow::udp::UdpRelayError;
using oxbrow::udp::UdpRelayStats;
using oxbrow::udp::UdpSocket;

// The settings, router, counters and registry one association works with.
struct UdpAssociationContext {
  std::optional<std::string> identity;
  std::string listener_name;
  core::Clock::duration idle_timeout = std::chrono::seconds(60);
  core::Clock::duration target_idle_timeout = std::chrono::seconds(30);
  std::size_t max_targets_per_association = 64;
  std::size_t max_datagram_size = 65535;
  bool client_pin = true;
  core::Clock::duration upstream_connect_timeout = std::chrono::seconds(10);
  UdpEndpoint upstream_udp_bind{boost::asio::ip::address_v4::loopback(), 0};
  std::shared_ptr<routing::RouteResolver> router;
  std::shared_ptr<UdpRelayStats> stats;
  std::shared_ptr<UdpAssociationRegistry> registry;
  bool allow_private_egress = true;
  const core::Clock* clock = &core::steady_clock();
  const core::Resolver* resolver = &core::system_resolver();
  // How flows through an upstream hop open, one row per protocol.
  oxbrow::udp::UdpUpstreamTable upstreams;
};

// One answer on its way to the client.
struct UdpResponse {
  std::vector<uint8_t> payload;
  SocksAddr source;
};

inline constexpr std::size_t kResponseChannelCapacity = 256;
using ResponseChannel = core::async::Channel<UdpResponse>;

// The flows of one association, the openings under way, and the id a failed opening is
// logged with.
struct AssociationFlows {
  AssociationFlows(boost::asio::any_io_executor executor, UdpAssociationId id)
      : openings(std::move(executor)), id(id) {}

  std::shared_ptr<FlowTable> table = std::make_shared<FlowTable>();
  FlowOpenings openings;
  UdpAssociationId id;
};

// Routes one datagram from `client` (SOCKS5 UDP header included) into its flow and sends it, or
// leaves it waiting for its flow to open. Every drop is counted; only a direct flow that cannot
// be opened and a Shadowsocks upstream that cannot be used are logged, as errors.
boost::asio::awaitable<void> handle_client_datagram(const UdpEndpoint& client, std::span<const uint8_t> datagram,
                                                    AssociationFlows& flows, const UdpAssociationContext& context,
                                                    ResponseChannel responses);

// The association task. Ends with ok on idleness or cancellation, with Io when receiving on
// the relay socket fails; every ending leaves the association closed and unregistered.
boost::asio::awaitable<core::Result<void, UdpRelayError>> run_udp_association(
    std::shared_ptr<const UdpAssociationContext> context, UdpSocket socket,
    std::shared_ptr<UdpAssociationHandle> handle);

// run_udp_association, counting and logging a failed ending.
boost::asio::awaitable<void> serve_udp_association(std::shared_ptr<const UdpAssociationContext> context,
                                                   UdpSocket socket, std::shared_ptr<UdpAssociationHandle> handle);

}  // namespace oxbrow::protocol::socks::udp
