#pragma once
// One SOCKS5 UDP association on loopback sockets, driven on one io_context with a manual clock,
// with a loopback UDP echo as its target and clients that speak the SOCKS5 UDP header.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/socks/udp/relay.hpp"
#include "protocol/socks/udp/upstream_flow.hpp"
#include "protocol/socks/udp_codec.hpp"
#include "udp/udp_fixture.hpp"

namespace oxbrow::protocol::socks::udp::testing {

using namespace oxbrow::udp;
using namespace oxbrow::udp::testing;

// The fixture's upstreams are SOCKS5 servers only.
inline const oxbrow::udp::UdpUpstreamRow kUpstreams[] = {kUdpUpstream};

struct RelayFixture : UdpFixture {
  std::shared_ptr<UdpAssociationRegistry> registry = std::make_shared<UdpAssociationRegistry>(16, clock);
  UdpAssociationContext context;
  std::shared_ptr<UdpAssociationHandle> handle;
  UdpEndpoint relay;
  std::shared_ptr<std::optional<core::Result<void, UdpRelayError>>> ended =
      std::make_shared<std::optional<core::Result<void, UdpRelayError>>>();

  RelayFixture() {
    context.listener_name = "main";
    context.router = router;
    context.stats = stats;
    context.registry = registry;
    context.clock = &clock;
    context.upstreams = kUpstreams;
  }
  ~RelayFixture() {
    if (handle) handle->close();
  }

  // Opens the association for a control connection from `control_host` whose client declared
  // `declared` as its source.
  void start(const char* control_host = "127.0.0.1", const std::optional<UdpEndpoint>& declared = std::nullopt) {
    handle = *registry->register_association("main", 16, std::nullopt,
                                             net::ip::tcp::endpoint(net::ip::make_address(control_host), 40000),
                                             declared);
    UdpSocket socket(io, loopback());
    relay = socket.local_endpoint();
    net::co_spawn(io, run_udp_association(std::make_shared<UdpAssociationContext>(context), std::move(socket), handle),
                  [result = ended](std::exception_ptr e, core::Result<void, UdpRelayError> r) {
                    if (e) std::rethrow_exception(e);
                    result->emplace(std::move(r));
                  });
    settle();
  }

  void send_raw(UdpSocket& from, const std::vector<uint8_t>& bytes) {
    from.send_to(net::buffer(bytes), relay);
    settle();
  }
  void send(UdpSocket& from, std::string_view payload, const std::optional<UdpEndpoint>& to = std::nullopt) {
    const UdpEndpoint target = to.value_or(echo.local_endpoint());
    std::vector<uint8_t> bytes;
    auto addr = SocksAddr::from_target(core::TargetAddr{core::TargetHost(target.address()), target.port()});
    std::vector<uint8_t> body(payload.begin(), payload.end());
    EXPECT_TRUE(protocol::socks::encode_udp_packet(addr, body, bytes));
    send_raw(from, bytes);
  }
  // The payload of the next answer, its SOCKS5 UDP header taken off.
  std::optional<std::string> receive(UdpSocket& on) {
    auto datagram = receive_datagram(on);
    if (!datagram) return std::nullopt;
    auto packet = protocol::socks::decode_udp_packet(*datagram);
    EXPECT_TRUE(packet);
    return std::string(packet->payload.begin(), packet->payload.end());
  }
};

}  // namespace oxbrow::protocol::socks::udp::testing
