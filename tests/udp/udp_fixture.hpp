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

#include "core/async/cancellation_token.hpp"
#include "core/clock.hpp"
#include "protocol/socks/udp_codec.hpp"
#include "routing/table.hpp"
#include "udp/flow.hpp"
#include "udp/stats.hpp"

namespace oxbrow::udp::testing {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Every datagram goes direct, except those for `upstream_port` when an upstream is set.
class FixtureRouter final : public routing::RouteResolver {
 public:
  routing::RouteOutcome route(const routing::RouteRequest& request) override {
    ++calls;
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
  uint16_t upstream_port = 0;
  std::shared_ptr<routing::Upstream> upstream;
};

// A SOCKS5 server that reads the greeting and the requests and answers with scripted bytes;
// when `held`, it answers nothing before `go` is cancelled.
struct ScriptedSocks5 {
  net::ip::tcp::acceptor acceptor;
  std::vector<std::vector<uint8_t>> answers;
  std::vector<uint8_t> received;
  bool close_after = false;
  bool held = false;
  core::async::CancellationToken go;
  // The client closed the control connection.
  bool closed = false;

  explicit ScriptedSocks5(net::io_context& io) : acceptor(io, {net::ip::make_address("127.0.0.1"), 0}) {}
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Accepts an association whose relay is `relay`.
  void associate_to(const UdpEndpoint& relay) {
    const auto bytes = relay.address().to_v4().to_bytes();
    answers = {{5, 0}, {5, 0, 0, 1, bytes[0], bytes[1], bytes[2], bytes[3], static_cast<uint8_t>(relay.port() >> 8),
                        static_cast<uint8_t>(relay.port() & 0xff)}};
  }

  net::awaitable<void> serve() {
    auto socket = co_await acceptor.async_accept(net::use_awaitable);
    for (const auto& answer : answers) {
      std::array<uint8_t, 512> buffer{};
      auto [ec, n] = co_await socket.async_read_some(net::buffer(buffer), net::as_tuple(net::use_awaitable));
      if (ec) {
        closed = true;
        co_return;
      }
      received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
      if (held) co_await go.wait_quietly();
      co_await net::async_write(socket, net::buffer(answer), net::as_tuple(net::use_awaitable));
    }
    if (close_after) co_return;
    // Holds the connection, reading whatever else comes, until the client closes it.
    for (;;) {
      std::array<uint8_t, 512> rest{};
      auto [ec, n] = co_await socket.async_read_some(net::buffer(rest), net::as_tuple(net::use_awaitable));
      if (ec) break;
    }
    closed = true;
  }
};

// Names resolve to the addresses given, in that order.
class ScriptedResolver final : public core::Resolver {
 public:
  explicit ScriptedResolver(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}
  net::awaitable<core::LookupResult> resolve(std::string, std::uint16_t port) const override {
    std::vector<net::ip::tcp::endpoint> found;
    for (const auto& a : addresses_) found.emplace_back(net::ip::make_address(a), port);
    co_return found;
  }

 private:
  std::vector<std::string> addresses_;
};

inline UdpEndpoint loopback(const char* host = "127.0.0.1", uint16_t port = 0) {
  return {net::ip::make_address(host), port};
}

struct UdpFixture {
  net::io_context io;
  core::ManualClock clock;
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
  void advance(core::Clock::duration d) {
    clock.advance(d);
    settle();
  }
  // Runs until nothing has happened for a short real-time spell.
  void settle() {
    io.restart();
    while (io.run_one_for(20ms) != 0) {
    }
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
