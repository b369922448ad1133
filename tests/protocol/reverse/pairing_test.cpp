// Both reverse servers pair an external client only with a tunnel end whose far side is still
// there, and an external client only while it is still there: dead ends met at pairing are
// skipped, never handed the next client's bytes.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "harness.hpp"
#include "protocol/reverse/compat_vexo/backward_client.hpp"
#include "protocol/reverse/compat_vexo/backward_server.hpp"
#include "protocol/reverse/server.hpp"
#include "support/loopback.hpp"

namespace oxbrow::protocol::reverse {
namespace {

using namespace std::chrono_literals;
using namespace harness;

// How a tunnel end opens at a server: the native control connection sends a credential line and
// reads its acknowledgement; a vexo backward channel sends the bare credentials.
struct Opening {
  std::string bytes;
  bool acknowledged = false;
};

int open_tunnel_end(unsigned short port, const Opening& opening) {
  const int fd = connect_patiently(port);
  EXPECT_TRUE(send_text(fd, opening.bytes));
  if (opening.acknowledged) {
    EXPECT_EQ(receive_text(fd, 1), std::string(1, '\x01'));
  }
  return fd;
}

// The external client that should be served and the tunnel end that should carry it; `sent`:
// the client has sent its request ("ping") already.
struct Pair {
  int external = -1;
  int end = -1;
  bool sent = false;
};

struct PairingCase {
  const char* name;
  // Leaves something dead ahead of a live pair at the server.
  std::function<Pair(unsigned short control, unsigned short external, const Opening&)> arrange;
};

const PairingCase kPairingCases[] = {
    {"a tunnel end whose client closed is skipped",
     [](unsigned short control, unsigned short external, const Opening& opening) {
       ::close(open_tunnel_end(control, opening));
       const int live = open_tunnel_end(control, opening);
       return Pair{connect_patiently(external), live};
     }},
    {"a tunnel end that expired after its target spoke first is skipped",
     [](unsigned short control, unsigned short external, const Opening& opening) {
       const int expired = open_tunnel_end(control, opening);
       EXPECT_TRUE(send_text(expired, "banner"));
       ::close(expired);
       const int live = open_tunnel_end(control, opening);
       return Pair{connect_patiently(external), live};
     }},
    {"an external client that left while it waited leaves its tunnel end to the next",
     [](unsigned short control, unsigned short external, const Opening& opening) {
       ::close(connect_patiently(external));
       const int live = open_tunnel_end(control, opening);
       return Pair{connect_patiently(external), live};
     }},
    {"an external client that sent its request and half-closed is still carried",
     [](unsigned short control, unsigned short external, const Opening& opening) {
       const int client = connect_patiently(external);
       EXPECT_TRUE(send_text(client, "ping"));
       ::shutdown(client, SHUT_WR);
       return Pair{client, open_tunnel_end(control, opening), true};
     }},
};

template <class Server, class Settings>
void expect_live_pairs(const Settings& settings, const Opening& opening) {
  for (const auto& c : kPairingCases) {
    SCOPED_TRACE(c.name);
    Running<Server> running(settings);
    const Pair pair = c.arrange(running.control_port(), running.external_port(), opening);
    if (!pair.sent) {
      EXPECT_TRUE(send_text(pair.external, "ping"));
    }
    EXPECT_EQ(receive_text(pair.end, 4), "ping");
    EXPECT_TRUE(send_text(pair.end, "pong"));
    EXPECT_EQ(receive_text(pair.external, 4), "pong");
    ::close(pair.external);
    ::close(pair.end);
  }
}

TEST(ReverseServerPairing, CarriesExternalClientsOnlyThroughLiveEnds) {
  expect_live_pairs<ReverseServer>(server_settings(), Opening{"user:secret\n", true});
}

TEST(BackwardServerPairing, CarriesExternalClientsOnlyThroughLiveChannels) {
  const BackwardServerSettings settings{core::SecretString("user:secret"), loopback(), loopback(), 256, 0, std::nullopt};
  expect_live_pairs<BackwardServer>(settings, Opening{"user:secret", false});
}

// A backward client whose channel expired dials its replacement at once, and the server hands the
// next external client to that one rather than to the channel that expired.
TEST(BackwardTunnel, ServesTheNextExternalClientAfterAChannelExpired) {
  core::ManualClock clock;
  std::atomic<int> target_connections{0};
  test_support::LoopbackServer target([&](int fd) {
    ++target_connections;
    test_support::echo(fd);
  });
  // No admission deadline: the clock's only sleepers are then the client's.
  Running<BackwardServer> running(
      BackwardServerSettings{core::SecretString("user:secret"), loopback(), loopback(), 256, 300000, std::nullopt}, clock);
  BackwardClientSettings settings;
  settings.credentials = core::SecretString("user:secret");
  settings.server_addr = loopback(running.control_port());
  settings.heartbeat_ms = 1000;
  auto client = std::make_shared<BackwardClient>(std::move(settings),
                                                 std::make_shared<DefaultTarget>("127.0.0.1", target.port()), clock);
  running.run_alongside([client] { return client->run(); });
  expect_served_after_expiry(running, clock, target_connections, 1000ms);
}

}  // namespace
}  // namespace oxbrow::protocol::reverse
