// A listener's standalone Shadowsocks UDP server as the runtime builds it from the listener's
// settings: its flows leave from the listener's `upstream_udp_bind`.

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/udp.hpp"
#include "runtime/supervisor.hpp"
#include "runtime/udp_runtime.hpp"
#include "support/configs.hpp"

namespace oxbrow::runtime {
namespace {

using namespace oxbrow::runtime::testing;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace ip = boost::asio::ip;
namespace ss = protocol::shadowsocks;

// Must name the same cipher as the method string in `standalone_listener`; the server could not
// open the test's packet otherwise.
constexpr auto kMethod = ss::ShadowsocksMethod::ChaCha20IetfPoly1305;

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t free_udp_port(net::io_context& io) {
  // The probe socket closes on return, which frees the port for the service to bind.
  ip::udp::socket probe(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// The listening port is fixed by the caller because the client needs to know where to send. The
// upstream bind takes only an address, and port 0 lets the system pick the port of each flow.
config::ListenerSpec standalone_listener(uint16_t port, const char* upstream_udp_bind) {
  auto spec = listener("ss", "127.0.0.1:0", {core::InboundProtocol::Shadowsocks});
  spec.shadowsocks = config::ShadowsocksListenerConfig{"chacha20-ietf-poly1305", core::SecretString("pw"), {}, {}};
  config::UdpSettings udp;
  udp.mode = config::UdpMode::ShadowsocksUdp;
  udp.bind = ip::udp::endpoint(ip::make_address("127.0.0.1"), port);
  udp.bind_written = true;
  udp.upstream_udp_bind = ip::udp::endpoint(ip::make_address(upstream_udp_bind), 0);
  spec.udp = udp;
  return spec;
}

// Runs until `done` or until nothing has happened for a while.
void run_until(net::io_context& io, const std::function<bool()>& done) {
  // A loop that ran out of work stays stopped, and without the restart `run_one_for` would return
  // 0 at once.
  io.restart();
  // The five seconds apply to each handler, not to the whole wait. A result of 0 means that
  // nothing became ready in that time or that no work is left.
  while (!done() && io.run_one_for(5s) != 0) {
  }
}

TEST(ShadowsocksUdpService, FlowsLeaveFromTheListenersUpstreamBind) {
  for (const char* bind : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(bind);
    net::io_context io;
    const uint16_t port = free_udp_port(io);
    auto config = std::make_shared<config::CompiledConfig>();
    config->listeners.push_back(standalone_listener(port, bind));
    auto prepared = prepare(config, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    core::async::CancellationToken shutdown;
    // The sockets are bound here, before the loop runs. A datagram sent ahead of the service's
    // first step therefore waits in the socket's buffer.
    auto services = bind_udp_services(prepared->state, config->listeners, shutdown, io.get_executor());
    ASSERT_TRUE(services) << services.error().to_string();
    ASSERT_EQ(services->size(), 1u);
    net::co_spawn(io, std::move(services->front()), net::detached);

    ip::udp::socket origin(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    const auto key = ss::derive_master_key(ss::as_bytes("pw"));
    std::array<uint8_t, 32> salt{};
    // The destination travels inside the sealed packet: the client sends to the service, which
    // forwards the payload to this origin.
    const core::TargetAddr target{core::TargetHost(origin.local_endpoint().address()), origin.local_endpoint().port()};
    const std::vector<uint8_t> payload{'h', 'i'};
    auto packet = ss::seal_vexo_udp_packet(kMethod, key.bytes(), target, payload, ss::fresh_salt(kMethod, salt));
    ASSERT_TRUE(packet);
    ip::udp::socket client(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    client.send_to(net::buffer(*packet), ip::udp::endpoint(ip::make_address("127.0.0.1"), port));

    std::array<uint8_t, 64> received{};
    ip::udp::endpoint source;
    bool arrived = false;
    origin.async_receive_from(net::buffer(received), source, [&](boost::system::error_code ec, std::size_t n) {
      // Exactly the two payload bytes must arrive, so a datagram still carrying salt, address or
      // tag does not count.
      arrived = !ec && n == payload.size();
    });
    run_until(io, [&] { return arrived; });
    ASSERT_TRUE(arrived) << "the datagram never reached the origin";
    EXPECT_EQ(source.address(), ip::make_address(bind));

    // The service would otherwise keep waiting for datagrams. After the cancel, a condition that
    // is never true drains the loop, so the service's coroutine can finish before `io` is
    // destroyed.
    shutdown.cancel();
    run_until(io, [] { return false; });
  }
}

}  // namespace
}  // namespace oxbrow::runtime
