// A tunnel end whose path goes silent (its packets dropped: no FIN, no reset, as after a crash, a
// lost route or a NAT that forgot the connection) is found by the probes at each end of it: the
// server lets it go rather than hand it the next external client, and the client dials a fresh
// one. Both ends lift the user timeout once the end carries a stream, since a slow reader's zero
// window is not a lost peer.

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async/until_cancelled.hpp"
#include "core/log.hpp"
#include "core/tcp_keepalive.hpp"
#include "harness.hpp"
#include "protocol/reverse/client.hpp"
#include "protocol/reverse/compat_vexo/backward_client.hpp"
#include "protocol/reverse/compat_vexo/backward_server.hpp"
#include "protocol/reverse/server.hpp"
#include "support/loopback.hpp"
#include "support/network_namespace.hpp"
#include "support/process.hpp"

namespace oxbrow::protocol::reverse {
namespace {

using namespace std::chrono_literals;
using namespace harness;

// A silent peer is given up about 4 s after its last word, rather than a minute.
const core::KeepaliveProbes kQuickProbes{1s, 1s, 2};
// Well past the quick probes, well short of the idle limits and the retransmissions (minutes)
// that would end a silent end without them.
constexpr auto kFound = 30s;

const Opening kNativeOpening{"user:secret\n", true};
const Opening kBackwardOpening{"user:secret", false};

unsigned short port_of(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return got == 0 && address.sin_family == AF_INET ? ntohs(address.sin_port) : 0;
}

// From now on every packet to or from `port` is dropped, in both directions.
void silence_port(unsigned short port) {
  const std::string p = std::to_string(port);
  for (const std::string& rule : {std::string("add table inet silence"),
                                 std::string("add chain inet silence output { type filter hook output priority 0; }"),
                                 "add rule inet silence output tcp sport " + p + " drop",
                                 "add rule inet silence output tcp dport " + p + " drop"}) {
    const auto added = test_support::run_program({"nft", rule});
    ASSERT_EQ(added.code, 0) << rule << ": " << added.err;
  }
}

// Runs `body` in a network namespace of its own with its loopback up, where rules may drop packets.
template <class Body>
void on_own_loopback(Body body) {
  for (const char* program : {"ip", "nft"}) ASSERT_TRUE(test_support::have_program(program));
  test_support::in_network_namespace([&] {
    ASSERT_EQ(test_support::run_program({"ip", "link", "set", "lo", "up"}).code, 0);
    body();
  });
}

// A reverse or backward client running on a thread of its own until the object goes.
class RunningClient {
 public:
  template <class Client>
  explicit RunningClient(std::shared_ptr<Client> client) {
    net::co_spawn(io_, [client, stop = stop_]() -> net::awaitable<void> {
      (void)co_await core::async::run_until_cancelled(stop, client->run());
    }, net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningClient() {
    net::post(io_, [this] { stop_.cancel(); });
    thread_.join();
  }
  RunningClient(const RunningClient&) = delete;
  RunningClient& operator=(const RunningClient&) = delete;

 private:
  net::io_context io_{1};
  core::async::CancellationToken stop_;
  std::thread thread_;
};

std::unique_ptr<RunningClient> native_client(unsigned short server, unsigned short target) {
  ReverseClientSettings settings;
  settings.auth_username = "user";
  settings.auth_password = core::SecretString("secret");
  settings.default_target_host = "127.0.0.1";
  settings.default_target_port = target;
  settings.server_addr = loopback(server);
  settings.reconnect_initial = 50;
  settings.keepalive = kQuickProbes;
  return std::make_unique<RunningClient>(std::make_shared<ReverseClient>(std::move(settings)));
}

std::unique_ptr<RunningClient> backward_client(unsigned short server, unsigned short target) {
  BackwardClientSettings settings;
  settings.credentials = core::SecretString("user:secret");
  settings.server_addr = loopback(server);
  settings.reconnect_initial_ms = 50;
  settings.keepalive = kQuickProbes;
  return std::make_unique<RunningClient>(
      std::make_shared<BackwardClient>(std::move(settings), std::make_shared<DefaultTarget>("127.0.0.1", target)));
}

BackwardServerSettings backward_server_settings() {
  BackwardServerSettings settings{core::SecretString("user:secret"), loopback(), loopback(), 256, 300000, std::nullopt, {}};
  settings.keepalive = kQuickProbes;
  return settings;
}

ReverseServerSettings native_server_settings() {
  auto settings = server_settings();
  settings.keepalive = kQuickProbes;
  return settings;
}

// The tunnel end waiting at the server goes silent: the server lets it go (`let_go` is logged)
// within the probes' time, and the next external client is carried by a live end.
template <class Server, class Settings>
void expect_silent_end_let_go(const Settings& settings, const Opening& opening, const char* let_go) {
  core::log::ScopedCapture capture;
  on_own_loopback([&] {
    Running<Server> running(settings);
    const int silent = open_tunnel_end(running.control_port(), opening);
    silence_port(port_of(silent, false));
    EXPECT_TRUE(eventually([&] { return capture.with_message(let_go).size() == 1; }, kFound));
    const int live = open_tunnel_end(running.control_port(), opening);
    const int external = connect_patiently(running.external_port());
    EXPECT_TRUE(send_text(external, "ping"));
    EXPECT_EQ(receive_text(live, 4), "ping");
    for (const int fd : {external, live, silent}) ::close(fd);
  });
}

TEST(SilentTunnelEnd, TheReverseServerLetsGoOfAControlConnectionWhosePathWentSilent) {
  expect_silent_end_let_go<ReverseServer>(native_server_settings(), kNativeOpening,
                                          "dropping control connection: closed by its client");
}

TEST(SilentTunnelEnd, TheBackwardServerLetsGoOfAChannelWhosePathWentSilent) {
  expect_silent_end_let_go<BackwardServer>(backward_server_settings(), kBackwardOpening,
                                           "dropping vexo backward channel closed by its client");
}

// A server that opens each tunnel end as `opening` has it and then holds it, counting them.
class HoldingServer {
 public:
  explicit HoldingServer(const Opening& opening)
      : server_([this, opening](int fd) {
          if (receive_text(fd, opening.bytes.size()) != opening.bytes) return;
          if (opening.acknowledged && !send_text(fd, "\x01")) return;
          if (first_peer_ == 0) first_peer_ = port_of(fd, true);
          ++opened_;
          char byte;
          while (::recv(fd, &byte, 1, 0) > 0) {
          }
        }) {}

  unsigned short port() const { return server_.port(); }
  int opened() const { return opened_; }
  unsigned short first_peer() const { return first_peer_; }

 private:
  std::atomic<int> opened_{0};
  std::atomic<unsigned short> first_peer_{0};
  test_support::LoopbackServer server_;
};

// The client's waiting session goes silent, its target quiet or speaking into it once the path
// is gone (bytes that then stay unacknowledged, which the probes alone would never end): the
// client gives it up within the probes' time and dials a fresh one.
template <class MakeClient>
void expect_silent_session_redialled(const Opening& opening, MakeClient make_client) {
  for (const bool target_speaks : {false, true}) {
    SCOPED_TRACE(target_speaks ? "the target speaks" : "the target is quiet");
    on_own_loopback([&] {
      std::atomic<bool> speak{false};
      std::atomic<bool> over{false};
      test_support::LoopbackServer target([&](int fd) {
        (void)eventually([&] { return speak || over; }, kFound);
        if (speak) (void)send_text(fd, "banner");
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
      });
      HoldingServer server(opening);
      const auto client = make_client(server.port(), target.port());
      ASSERT_TRUE(eventually([&] { return server.opened() == 1; }));
      silence_port(server.first_peer());
      speak = target_speaks;
      EXPECT_TRUE(eventually([&] { return server.opened() == 2; }, kFound));
      over = true;
    });
  }
}

TEST(SilentTunnelEnd, TheReverseClientRedialsWhenItsWaitingSessionsPathWentSilent) {
  expect_silent_session_redialled(kNativeOpening, native_client);
}

TEST(SilentTunnelEnd, TheBackwardClientRedialsWhenItsWaitingChannelsPathWentSilent) {
  expect_silent_session_redialled(kBackwardOpening, backward_client);
}

// This process's TCP socket from port `local` to port `peer`, or -1.
int socket_between(unsigned short local, unsigned short peer) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (port_of(fd, false) == local && port_of(fd, true) == peer) return fd;
  }
  return -1;
}

std::optional<int> int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  if (fd < 0 || ::getsockopt(fd, level, name, &value, &size) != 0) return std::nullopt;
  return value;
}

// Both ends probe the waiting end with the configured timings and a user timeout past them; once
// it carries an external client's stream the user timeout is lifted and the probes stay.
template <class Server, class Settings, class MakeClient>
void expect_probed_then_lifted(const Settings& settings, MakeClient make_client) {
  test_support::LoopbackServer target(test_support::echo);
  Running<Server> running(settings);
  const auto client = make_client(running.control_port(), target.port());
  unsigned short client_port = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      if (port_of(fd, true) == running.control_port()) client_port = port_of(fd, false);
    }
    return client_port != 0;
  }));
  const auto ends = [&] {
    return std::array{socket_between(running.control_port(), client_port), socket_between(client_port, running.control_port())};
  };
  const auto user_timeouts_are = [&](int ms) {
    for (const int fd : ends()) {
      if (int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT) != ms) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually([&] { return user_timeouts_are(4000); }));
  for (const int fd : ends()) {
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 2);
  }
  const int external = connect_patiently(running.external_port());
  EXPECT_TRUE(send_text(external, "ping"));
  EXPECT_EQ(receive_text(external, 4), "ping");
  EXPECT_TRUE(user_timeouts_are(0));
  for (const int fd : ends()) EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  ::close(external);
}

TEST(TunnelEndProbes, BothEndsOfAControlConnectionProbeItWhileItWaitsAndLiftTheUserTimeoutOnceItCarries) {
  expect_probed_then_lifted<ReverseServer>(native_server_settings(), native_client);
}

TEST(TunnelEndProbes, BothEndsOfABackwardChannelProbeItWhileItWaitsAndLiftTheUserTimeoutOnceItCarries) {
  expect_probed_then_lifted<BackwardServer>(backward_server_settings(), backward_client);
}

}  // namespace
}  // namespace oxbrow::protocol::reverse
