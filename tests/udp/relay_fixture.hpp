#pragma once
// One SOCKS5 UDP association on loopback sockets, driven on one io_context with a manual clock,
// with a loopback UDP echo as its target and clients that speak the SOCKS5 UDP header.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "protocol/socks/udp_codec.hpp"
#include "routing/table.hpp"
#include "udp/relay.hpp"

namespace oxbrow::udp::testing {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Every datagram goes direct.
class DirectRouter final : public routing::RouteResolver {
 public:
  routing::RouteOutcome route(const routing::RouteRequest&) override {
    ++calls;
    return routing::RouteOutcome{routing::RouteOutcome::Direct{routing::share_text("r"), routing::SelectionMode::Normal,
                                                               std::nullopt}};
  }
  int calls = 0;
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

struct RelayFixture {
  net::io_context io;
  core::ManualClock clock;
  std::shared_ptr<DirectRouter> router = std::make_shared<DirectRouter>();
  std::shared_ptr<core::UdpRelayStats> stats = std::make_shared<core::UdpRelayStats>();
  std::shared_ptr<UdpAssociationRegistry> registry = std::make_shared<UdpAssociationRegistry>(16, clock);
  UdpAssociationContext context;
  UdpSocket echo{io, loopback()};
  std::vector<UdpEndpoint> echo_senders;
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
    net::co_spawn(io, serve_echo(), net::detached);
  }
  ~RelayFixture() {
    if (handle) handle->close();
    settle();
  }

  // Opens the association for a control connection from `control_host`.
  void start(const char* control_host = "127.0.0.1") {
    handle = *registry->register_association("main", 16, std::nullopt, net::ip::tcp::endpoint(net::ip::make_address(control_host), 40000));
    UdpSocket socket(io, loopback());
    relay = socket.local_endpoint();
    net::co_spawn(io, run_udp_association(std::make_shared<UdpAssociationContext>(context), std::move(socket), handle),
                  [result = ended](std::exception_ptr e, core::Result<void, UdpRelayError> r) {
                    if (e) std::rethrow_exception(e);
                    result->emplace(std::move(r));
                  });
    settle();
  }

  UdpSocket client(const char* host = "127.0.0.1") { return UdpSocket(io, loopback(host)); }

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
  // The payload of the next answer, its SOCKS5 UDP header taken off.
  std::optional<std::string> receive(UdpSocket& on) {
    auto datagram = receive_datagram(on);
    if (!datagram) return std::nullopt;
    auto packet = protocol::socks::decode_udp_packet(*datagram);
    EXPECT_TRUE(packet);
    return std::string(packet->payload.begin(), packet->payload.end());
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
  net::awaitable<void> serve_echo() {
    std::vector<uint8_t> buffer(65536);
    UdpEndpoint sender;
    for (;;) {
      auto [ec, n] = co_await echo.async_receive_from(net::buffer(buffer), sender, net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      echo_senders.push_back(sender);
      echo.send_to(net::buffer(buffer.data(), n), sender);
    }
  }
};

}  // namespace oxbrow::udp::testing
