// Both reverse servers pair an external client only with a tunnel end whose far side is still
// there, and an external client only while it is still there: dead ends met at pairing are
// skipped, never handed the next client's bytes. A waiting end whose client closes or resets is
// let go at once, with no external client needed to find it.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "harness.hpp"
#include "protocol/reverse/compat_vexo/backward_client.hpp"
#include "protocol/reverse/compat_vexo/backward_server.hpp"
#include "protocol/reverse/pairing.hpp"
#include "protocol/reverse/server.hpp"
#include "support/loopback.hpp"

namespace oxbrow::protocol::reverse {
namespace {

using namespace std::chrono_literals;
using namespace harness;

// The external client that should be served and the tunnel end that should carry it; `sent`:
// the client has sent its request ("ping") already; `early`: what the tunnel end's target said
// before the external client came, which reaches it first.
struct Pair {
  int external = -1;
  int end = -1;
  bool sent = false;
  std::string early{};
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
    {"a tunnel end whose target spoke while it waited is kept and carries what it said",
     [](unsigned short control, unsigned short external, const Opening& opening) {
       const int end = open_tunnel_end(control, opening);
       EXPECT_TRUE(send_text(end, "banner"));
       return Pair{connect_patiently(external), end, false, "banner"};
     }},
};

template <class Server, class Settings>
void expect_live_pairs(const Settings& settings, const Opening& opening, const core::Clock& clock = core::steady_clock()) {
  for (const auto& c : kPairingCases) {
    SCOPED_TRACE(c.name);
    Running<Server> running(settings, clock);
    const Pair pair = c.arrange(running.control_port(), running.external_port(), opening);
    if (!pair.sent) {
      EXPECT_TRUE(send_text(pair.external, "ping"));
    }
    EXPECT_EQ(receive_text(pair.end, 4), "ping");
    EXPECT_TRUE(send_text(pair.end, "pong"));
    EXPECT_EQ(receive_text(pair.external, pair.early.size() + 4), pair.early + "pong");
    ::close(pair.external);
    ::close(pair.end);
  }
}

TEST(ReverseServerPairing, CarriesExternalClientsOnlyThroughLiveEnds) {
  expect_live_pairs<ReverseServer>(server_settings(), Opening{"user:secret\n", true});
}

// A heartbeat of 0 leaves a new channel 1 ms for its credentials. The clock stands still so that
// a test thread held up between its connect and its send is never turned away for it; relays
// then have no idle limit.
BackwardServerSettings backward_settings() {
  return BackwardServerSettings{core::SecretString("user:secret"), loopback(), loopback(), 256, 0, std::nullopt, {}};
}

TEST(BackwardServerPairing, CarriesExternalClientsOnlyThroughLiveChannels) {
  core::ManualClock clock;
  expect_live_pairs<BackwardServer>(backward_settings(), Opening{"user:secret", false}, clock);
}

std::size_t open_descriptors() {
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

// How a reverse client that reconnects over a flapping network leaves its tunnel end.
enum class Leaving { Close, Reset, SpeakThenClose };

void leave(int fd, Leaving how) {
  if (how == Leaving::Reset) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else if (how == Leaving::SpeakThenClose) {
    EXPECT_TRUE(send_text(fd, "banner"));
  }
  ::close(fd);
}

// Many more tunnel ends than the server holds open and leave one after another, none of them
// ever taken by an external client: each is let go as it goes, so the descriptors come back,
// a fresh one is still accepted and it carries the next external client.
template <class Server, class Settings>
void expect_departed_ends_let_go(const Settings& settings, const Opening& opening, const core::Clock& clock = core::steady_clock()) {
  constexpr int kCycles = 300;
  const std::pair<const char*, Leaving> kLeavings[] = {
      {"closed", Leaving::Close}, {"reset", Leaving::Reset}, {"spoke, then closed", Leaving::SpeakThenClose}};
  for (const auto& [name, how] : kLeavings) {
    SCOPED_TRACE(name);
    Running<Server> running(settings, clock);
    const std::size_t start = open_descriptors();
    for (int i = 0; i < kCycles; ++i) {
      const int fd = open_tunnel_end(running.control_port(), opening);
      leave(fd, how);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= start + 2; }))
        << open_descriptors() - start << " descriptors still held";
    const int fresh = open_tunnel_end(running.control_port(), opening);
    const int external = connect_patiently(running.external_port());
    EXPECT_TRUE(send_text(external, "ping"));
    EXPECT_EQ(receive_text(fresh, 4), "ping");
    ::close(external);
    ::close(fresh);
  }
}

// Both ends of a loopback TCP connection as plain descriptors.
struct TcpPair {
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    peer = test_support::connect_loopback(ntohs(address.sin_port));
    local = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;
  ~TcpPair() {
    ::close(local);
    if (peer >= 0) ::close(peer);
  }
  int local = -1;
  int peer = -1;
};

// Only a peer's end wakes the watch, never its data: a waiting end whose target speaks first
// costs nothing until it goes.
TEST(EndWatch, ReportsThePeersEndOrResetButNotItsData) {
  net::io_context io{1};
  EndWatch watch(io.get_executor());
  struct Case {
    const char* name;
    Leaving how;
    bool speaks_only;
  };
  const Case cases[] = {{"speaks and stays", Leaving::Close, true},
                        {"closes", Leaving::Close, false},
                        {"resets", Leaving::Reset, false},
                        {"speaks, then closes", Leaving::SpeakThenClose, false}};
  std::vector<TcpPair> pairs(std::size(cases));
  for (std::size_t i = 0; i < pairs.size(); ++i) ASSERT_TRUE(watch.add(pairs[i].local, &pairs[i]));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (cases[i].speaks_only) {
      EXPECT_TRUE(send_text(pairs[i].peer, "banner"));
    } else {
      leave(std::exchange(pairs[i].peer, -1), cases[i].how);
    }
  }
  std::vector<void*> ended;
  const auto all_ends = [&] {
    watch.collect([&](void* key) { ended.push_back(key); });
    return ended.size() >= 3;
  };
  ASSERT_TRUE(eventually(all_ends));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(std::count(ended.begin(), ended.end(), &pairs[i]), cases[i].speaks_only ? 0 : 1);
  }
  for (auto& pair : pairs) watch.remove(pair.local);
}

// Entries that share one socket: the watch takes a socket once, so the second goes unwatched,
// as an end does when the watch cannot take it.
struct SharedEnd {
  std::shared_ptr<core::BoxedStream> stream;
};
core::BoxedStream& tunnel_stream(SharedEnd& end) noexcept { return *end.stream; }

// An unwatched end is looked at only when a taker passes it; one found gone then is let go and
// its room comes back, rather than being passed over by every taker while it holds its place.
TEST(WaitingPool, LetsGoOfAnUnwatchedEndFoundGoneWhenTaking) {
  net::io_context io{1};
  WaitingPool<SharedEnd> pool(io.get_executor(), 2);
  TcpPair dead;
  net::ip::tcp::socket socket(io);
  socket.assign(net::ip::tcp::v4(), std::exchange(dead.local, -1));
  const int local = socket.native_handle();
  const SharedEnd end{std::make_shared<core::BoxedStream>(core::BoxedStream::box(std::move(socket)))};
  std::optional<Held> held[2];
  for (auto& outcome : held) {
    auto room = pool.try_reserve();
    ASSERT_TRUE(room);
    net::co_spawn(io, [&pool, &outcome, end, room = std::move(*room)]() mutable -> net::awaitable<void> {
      outcome = co_await pool.hold(end, std::move(room), core::async::CancellationToken());
    }, net::detached);
  }
  io.poll();
  ::close(std::exchange(dead.peer, -1));
  ASSERT_TRUE(eventually([&] {
    pollfd gone{local, POLLRDHUP, 0};
    return ::poll(&gone, 1, 0) == 1;
  }));

  EXPECT_FALSE(pool.try_take());
  io.poll();
  EXPECT_EQ(held[0], Held::Ended);
  EXPECT_EQ(held[1], Held::Ended);
  const auto first = pool.try_reserve();
  const auto second = pool.try_reserve();
  EXPECT_TRUE(first && second);
}

TEST(ReverseServerPairing, LetsGoOfControlConnectionsWhoseClientsLeftWhileTheyWaited) {
  expect_departed_ends_let_go<ReverseServer>(server_settings(), Opening{"user:secret\n", true});
  auto open = server_settings();
  open.auth_username.reset();
  open.auth_password.reset();
  expect_departed_ends_let_go<ReverseServer>(open, Opening{"", true});
}

TEST(BackwardServerPairing, LetsGoOfChannelsWhoseClientsLeftWhileTheyWaited) {
  core::ManualClock clock;
  expect_departed_ends_let_go<BackwardServer>(backward_settings(), Opening{"user:secret", false}, clock);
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
      BackwardServerSettings{core::SecretString("user:secret"), loopback(), loopback(), 256, 300000, std::nullopt, {}}, clock);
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
