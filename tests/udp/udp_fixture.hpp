#pragma once
// Loopback UDP sockets driven on one io_context with a manual clock: a loopback UDP echo as the
// target, a router that sends datagrams direct or through one SOCKS5 upstream, and scripted
// SOCKS5 servers and resolvers.

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/clock.hpp"
#include "protocol/socks/udp_associate_fixture.hpp"
#include "protocol/socks/udp_codec.hpp"
#include "routing/table.hpp"
#include "udp/flow.hpp"
#include "udp/stats.hpp"

namespace oxbrow::udp::testing {

namespace net = boost::asio;
using namespace std::chrono_literals;
using protocol::socks::testing::EgressBindCase;
using protocol::socks::testing::hex;
using protocol::socks::testing::hop;
using protocol::socks::testing::kEgressBindCases;
using protocol::socks::testing::loopback;
using protocol::socks::testing::ManualIo;
using protocol::socks::testing::ScriptedResolver;
using protocol::socks::testing::ScriptedSocks5;

// Every datagram goes direct, except those for `upstream_port` when an upstream is set.
class FixtureRouter final : public routing::RouteResolver {
 public:
  routing::RouteOutcome route(const routing::RouteRequest& request) override {
    ++calls;
    protocols.push_back(request.protocol);
    if (upstream && request.target.port == upstream_port) {
      return routing::RouteOutcome{routing::RouteOutcome::Upstream{routing::share_text("r"),
                                                                   routing::UpstreamGroupId("g"), upstream->id,
                                                                   upstream->chain, routing::UpstreamLease(upstream),
                                                                   routing::SelectionMode::Normal}};
    }
    return routing::RouteOutcome{routing::RouteOutcome::Direct{routing::share_text("r"), routing::SelectionMode::Normal,
                                                               std::nullopt}};
  }
  // Datagrams for `port` go through the single SOCKS5 server on 127.0.0.1:`server_port`.
  void via_socks5(uint16_t port, uint16_t server_port) {
    core::Hop hop;
    hop.protocols = {core::ProtocolKind::Socks5};
    hop.endpoint = {"127.0.0.1", server_port};
    upstream_port = port;
    upstream = std::make_shared<routing::Upstream>(
        "up", std::make_shared<core::ProxyChain>(core::ProxyChain{{hop}}), routing::HealthConfig{}, std::nullopt);
  }
  int calls = 0;
  // The inbound protocol each route was asked for.
  std::vector<core::InboundProtocol> protocols;
  uint16_t upstream_port = 0;
  std::shared_ptr<routing::Upstream> upstream;
};

struct UdpFixture : ManualIo {
  std::shared_ptr<FixtureRouter> router = std::make_shared<FixtureRouter>();
  std::shared_ptr<udp::UdpRelayStats> stats = std::make_shared<udp::UdpRelayStats>();
  UdpSocket echo{io, loopback()};
  std::vector<UdpEndpoint> echo_senders;

  UdpFixture() { net::co_spawn(io, serve_echo(echo), net::detached); }
  ~UdpFixture() { settle(); }

  UdpSocket client(const char* host = "127.0.0.1") { return UdpSocket(io, loopback(host)); }
  // Another loopback echo target.
  UdpEndpoint add_echo() {
    UdpSocket& socket = more_echoes_.emplace_back(io, loopback());
    net::co_spawn(io, serve_echo(socket), net::detached);
    return socket.local_endpoint();
  }

  // The next datagram on `on` within a short real-time wait, none when nothing comes.
  std::optional<std::vector<uint8_t>> receive_datagram(UdpSocket& on) {
    auto buffer = std::make_shared<std::vector<uint8_t>>(65536);
    auto got = std::make_shared<std::optional<std::size_t>>();
    on.async_receive(net::buffer(*buffer), [got, buffer](boost::system::error_code ec, std::size_t n) {
      if (!ec) got->emplace(n);
    });
    io.restart();
    for (int i = 0; i < 40 && !*got; ++i) io.run_one_for(10ms);
    if (!*got) {
      on.cancel();
      settle();
      return std::nullopt;
    }
    buffer->resize(**got);
    return std::move(*buffer);
  }
 private:
  net::awaitable<void> serve_echo(UdpSocket& socket) {
    std::vector<uint8_t> buffer(65536);
    UdpEndpoint sender;
    for (;;) {
      auto [ec, n] = co_await socket.async_receive_from(net::buffer(buffer), sender, net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      echo_senders.push_back(sender);
      socket.send_to(net::buffer(buffer.data(), n), sender);
    }
  }

  std::list<UdpSocket> more_echoes_;
};

// A SOCKS5 upstream that answers nothing until told to, for datagrams to `target`.
struct SlowUpstream {
  ScriptedSocks5 server;
  // The upstream's UDP relay.
  UdpSocket relay;
  UdpSocket target;

  explicit SlowUpstream(UdpFixture& f) : server(f.io), relay(f.io, loopback()), target(f.io, loopback()) {
    server.associate_to(relay.local_endpoint());
    server.held = true;
    f.router->via_socks5(target.local_endpoint().port(), server.port());
    net::co_spawn(f.io, server.serve(), net::detached);
  }
  // The payload of the next datagram that reached the upstream's relay.
  std::optional<std::string> relayed(UdpFixture& f) {
    auto datagram = f.receive_datagram(relay);
    if (!datagram) return std::nullopt;
    auto packet = protocol::socks::decode_udp_packet(*datagram);
    EXPECT_TRUE(packet);
    return std::string(packet->payload.begin(), packet->payload.end());
  }
};

}  // namespace oxbrow::udp::testing
