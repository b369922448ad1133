// A reverse server and a reverse client on loopback carry an external client's bytes to a
// target, plain, under TLS and under mutual TLS; refused credentials, the handshake deadlines and
// the clients' back-off.

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async/until_cancelled.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "harness.hpp"
#include "protocol/reverse/client.hpp"
#include "protocol/reverse/compat_vexo/backward_client.hpp"
#include "protocol/reverse/compat_vexo/backward_server.hpp"
#include "protocol/reverse/server.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace oxbrow::protocol::reverse {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using test_support::connect_loopback;
using namespace harness;

// Sends `line` whole and collects the answer until as many bytes have come back, however recv
// splits them. A failed or short send returns "send failed", which equals none of the lines the
// tests send. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
// would kill the whole test program.
std::string exchange_line(int fd, const std::string& line) {
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return "send failed";
  std::string got;
  char buf[256];
  while (got.size() < line.size()) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close and a read error end the loop alike. The part received so far is returned, so a
    // failed comparison shows how much came back.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Takes the file byte for byte, newlines included, as PEM text needs them. A file that cannot be
// opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One io_context on a thread of its own serving a server and, when given, a client.
class Tunnel {
 public:
  // Binds at once but only queues `serve`, so the ports are known before any thread runs and
  // nothing is accepted until `start`. Order of use: construct, `start_client` if wanted, then
  // `start`.
  Tunnel(ReverseServerSettings server_settings) : server_(std::move(server_settings)) {
    auto bound = server_.bind(io_.get_executor());
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().to_string());
    // A constructor cannot use ASSERT, so a failed bind is recorded as a test failure and
    // `control_` keeps its default value.
    if (bound) control_ = *bound;
    net::co_spawn(io_, server_.serve(), net::detached);
  }
  // Cancels on the io thread, where the server and client coroutines run, then waits for `run` to
  // return, which it does once they have ended. The members may go only after that join. `start`
  // must have been called before this point, since joining a thread that was never started throws.
  ~Tunnel() {
    net::post(io_, [this] {
      server_.shutdown_token().cancel();
      client_stop_.cancel();
    });
    thread_.join();
  }

  // Overwrites whatever `server_addr` the caller set with the port that bind chose. The lambda
  // holds a shared pointer, so the client lives as long as its coroutine and not just as long as
  // this call.
  void start_client(ReverseClientSettings settings) {
    settings.server_addr = control_;
    auto client = std::make_shared<ReverseClient>(std::move(settings));
    net::co_spawn(io_, [client, stop = client_stop_]() -> net::awaitable<void> {
      co_await core::async::run_until_cancelled(stop, client->run());
    }, net::detached);
  }
  // One thread runs both the server and the client, so their handlers never overlap.
  void start() { thread_ = std::thread([this] { io_.run(); }); }

  Endpoint control() const { return control_; }
  unsigned short external_port() const { return server_.external_address()->port(); }
  // The test thread reads these counters while the io thread is updating them, so go through their
  // `load`.
  ReverseServerStats& stats() { return *server_.stats(); }

 private:
  net::io_context io_{1};
  ReverseServer server_;
  Endpoint control_;
  core::async::CancellationToken client_stop_;
  std::thread thread_;
};

// Leaves `server_addr` to the caller or to `Tunnel::start_client`. The first back-off is 10 ms to
// keep retries short; tests that measure the back-off set their own. Tests whose client never gets
// as far as its target pass port 1.
ReverseClientSettings client_settings(unsigned short target_port) {
  ReverseClientSettings settings;
  settings.auth_username = "user";
  settings.auth_password = core::SecretString("secret");
  settings.default_target_host = "127.0.0.1";
  settings.default_target_port = target_port;
  settings.reconnect_initial = 10;
  return settings;
}

// Waits until a control connection is ready in the pool.
bool wait_ready(ReverseServerStats& stats) {
  // 500 rounds of 10 ms bound the wait at about five seconds. The second look at the counter
  // decides the result, so a timeout reads as false.
  for (int i = 0; i < 500 && stats.active_control.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  return stats.active_control.load() > 0;
}

// Each step adds to the one before: MutualTls takes the Tls settings and puts the client's
// certificate on top.
enum class Security { Plain, Tls, MutualTls };

TEST(ReverseTunnel, CarriesExternalClientsToTheTarget) {
  test_support::TempDir server_dir;
  test_support::TempDir client_dir;
  const auto server_cert = test_support::self_signed_certificate(server_dir);
  const auto client_cert = test_support::self_signed_certificate(client_dir);
  ASSERT_TRUE(server_cert.error.empty()) << server_cert.error;
  ASSERT_TRUE(client_cert.error.empty()) << client_cert.error;
  test_support::LoopbackServer target(test_support::echo);

  // Every round builds a fresh tunnel and tears it down before the next, while the echo target and
  // both certificates are shared. The trace prints the mode as a number: 0 plain, 1 TLS, 2 mutual
  // TLS.
  for (const auto security : {Security::Plain, Security::Tls, Security::MutualTls}) {
    SCOPED_TRACE(static_cast<int>(security));
    auto server = server_settings();
    auto client = client_settings(target.port());
    if (security != Security::Plain) {
      server.tls = ReverseServerTls{server_cert.cert_pem, core::SecretString(read_file(server_cert.key_path)),
                                    std::nullopt, false};
      // The server's certificate is self-signed, so it serves as its own trust root here. The name
      // to verify is the loopback address that the client dials.
      client.tls = ReverseClientTlsSettings{"127.0.0.1", server_cert.cert_pem, std::nullopt, std::nullopt};
    }
    // Trust runs the other way as well: the client's self-signed certificate becomes the server's
    // client CA, and the client presents it with its key. This relies on both `tls` members having
    // been filled by the block above.
    if (security == Security::MutualTls) {
      server.tls->client_ca = client_cert.cert_pem;
      server.tls->require_client_cert = true;
      client.tls->client_cert = client_cert.cert_pem;
      client.tls->client_key = core::SecretString(read_file(client_cert.key_path));
    }
    Tunnel tunnel(std::move(server));
    tunnel.start_client(std::move(client));
    tunnel.start();
    ASSERT_TRUE(wait_ready(tunnel.stats()));
    // Pairing takes a control connection out of the pool, so the second line passes only if the
    // client has put another in its place.
    for (const char* line : {"first stream\n", "second stream\n"}) {
      const int fd = connect_loopback(tunnel.external_port());
      ASSERT_GE(fd, 0);
      // An EXPECT rather than an ASSERT, so that a mismatch still reaches the close below and the
      // other rounds still run.
      EXPECT_EQ(exchange_line(fd, line), line);
      ::close(fd);
    }
  }
}

// A pooled TLS control connection that expired at the client's idle limit is skipped: the next
// external client is carried by the connection the client opened in its place.
TEST(ReverseTunnel, ServesTheNextExternalClientAfterATlsControlConnectionExpired) {
  test_support::TempDir dir;
  const auto cert = test_support::self_signed_certificate(dir);
  ASSERT_TRUE(cert.error.empty()) << cert.error;
  // Atomic because the target's handler runs on a thread other than the test's.
  std::atomic<int> target_connections{0};
  test_support::LoopbackServer target([&](int fd) {
    ++target_connections;
    test_support::echo(fd);
  });
  // Server and client share this clock, so one advance moves the time of both. It is declared
  // before them because it has to outlive them.
  core::ManualClock clock;
  auto server = server_settings();
  server.tls = ReverseServerTls{cert.cert_pem, core::SecretString(read_file(cert.key_path)), std::nullopt, false};
  Running<ReverseServer> running(std::move(server), clock);
  auto settings = client_settings(target.port());
  settings.tls = ReverseClientTlsSettings{"127.0.0.1", cert.cert_pem, std::nullopt, std::nullopt};
  settings.server_addr = loopback(running.control_port());
  // This is the client's idle limit in milliseconds. It has to match the 1000ms given to
  // `expect_served_after_expiry` below, or the clock would not be moved by the time that expires
  // the connection.
  settings.heartbeat_interval = 1000;
  auto client = std::make_shared<ReverseClient>(std::move(settings), clock);
  running.run_alongside([client] { return client->run(); });
  expect_served_after_expiry(running, clock, target_connections, 1000ms);
}

TEST(ReverseTunnel, MutualTlsRefusesAClientWithoutACertificate) {
  test_support::TempDir dir;
  const auto cert = test_support::self_signed_certificate(dir);
  ASSERT_TRUE(cert.error.empty()) << cert.error;
  auto server = server_settings();
  // The certificate doubles as the client CA, and the last field makes a client certificate
  // mandatory. The client below trusts the server but brings none, so the missing certificate is
  // the one thing wrong.
  server.tls = ReverseServerTls{cert.cert_pem, core::SecretString(read_file(cert.key_path)), cert.cert_pem, true};
  auto client = client_settings(1);
  client.tls = ReverseClientTlsSettings{"127.0.0.1", cert.cert_pem, std::nullopt, std::nullopt};
  // In place before the tunnel starts, so that the first failure cannot slip by unrecorded.
  core::log::ScopedCapture capture;
  Tunnel tunnel(std::move(server));
  tunnel.start_client(std::move(client));
  tunnel.start();
  // Waits up to about five seconds for a first failure. With a 10 ms initial back-off more may
  // follow before the sink is read, so the check below asks for at least one and not for a count.
  for (int i = 0; i < 500 && capture.sink().with_message("session failed, reconnecting").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const auto failures = capture.sink().with_message("session failed, reconnecting");
  ASSERT_FALSE(failures.empty());
  // The refused client must not have been counted as a ready control connection either.
  EXPECT_EQ(tunnel.stats().active_control.load(), 0u);
}

TEST(ReverseTunnel, AWrongPasswordGetsExactlyAZeroByteAndAClose) {
  Tunnel tunnel(server_settings());
  tunnel.start();
  const int fd = connect_loopback(tunnel.control().port());
  ASSERT_GE(fd, 0);
  const std::string line = "user:wrong\n";
  ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  std::string got;
  char buf[16];
  // Reads on to the close, so a second byte after the refusal would show up in `got` and fail the
  // comparison.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Built with an explicit length, since a "\0" literal would convert to a string of length zero.
  // An accepted client gets the byte 1 instead.
  EXPECT_EQ(got, std::string(1, '\0'));
}

TEST(ReverseTunnel, ExternalClientsOverTheStreamLimitAreDropped) {
  test_support::LoopbackServer target(test_support::echo);
  auto server = server_settings();
  server.max_streams_per_listener = 1;
  Tunnel tunnel(std::move(server));
  tunnel.start_client(client_settings(target.port()));
  tunnel.start();
  ASSERT_TRUE(wait_ready(tunnel.stats()));
  const int first = connect_loopback(tunnel.external_port());
  // A full round trip shows that the first stream is up and holds the single slot before the
  // second client connects. Without it the two could race for the slot.
  ASSERT_EQ(exchange_line(first, "one\n"), "one\n");
  const int second = connect_loopback(tunnel.external_port());
  char byte;
  EXPECT_EQ(::recv(second, &byte, 1, 0), 0);  // closed without a byte
  EXPECT_EQ(tunnel.stats().dropped_stream_limit.load(), 1u);
  // Still 1: the dropped client was not added to the active streams, and the first one was left
  // alone.
  EXPECT_EQ(tunnel.stats().active_streams.load(), 1u);
  ::close(second);
  ::close(first);
}

// A reverse or backward client run on the test's thread against a manual clock, its log
// captured; `run_until` drives it.
template <class Client>
struct ClientOnClock {
  // Passes its own clock as the client's last argument, after those of the caller. The coroutine
  // captures `this`, so the object must stay where it was built. Nothing runs until a test drives
  // `io`.
  template <class... Args>
  explicit ClientOnClock(Args&&... args) : client(std::forward<Args>(args)..., clock) {
    net::co_spawn(io, [this]() -> net::awaitable<void> { co_await core::async::run_until_cancelled(stop, client.run()); },
                  net::detached);
  }
  // Cancels directly, as the test's thread is the one that runs `io`. The coroutine then gets up
  // to a second to unwind while `client`, which it uses, still exists.
  ~ClientOnClock() {
    stop.cancel();
    io.run_for(1s);
  }

  // Runs the client until `done` holds, for at most five seconds.
  template <class Done>
  bool run_until(Done done) {
    // Each round runs at most one handler, or waits 100 ms when none is ready, so `done` is looked
    // at after every step. It also lets `done` watch counters that other threads change.
    for (int i = 0; i < 50 && !done(); ++i) io.run_one_for(100ms);
    return done();
  }
  // The `backoff_ms` of the first `count` failures logged with `message`.
  std::vector<std::string> backoffs(std::string_view message, std::size_t count) const {
    // Fewer failures than `count` give a shorter vector, and an event without the field gives an
    // empty entry, so either one fails a comparison with the expected waits. Failures after the
    // first `count` are ignored.
    std::vector<std::string> waits;
    for (const auto& event : capture.with_message(message)) {
      if (waits.size() < count) waits.push_back(event.field("backoff_ms").value_or(""));
    }
    return waits;
  }

  // The clock, `io` and `stop` come before `client`, so they are built first and destroyed after
  // it.
  core::ManualClock clock;
  core::log::ScopedCapture capture;
  net::io_context io{1};
  core::async::CancellationToken stop;
  Client client;
};

// These have to match the wording the two clients log. If it changes there, `backoffs` finds
// nothing and the tests waiting for a failure time out.
constexpr std::string_view kSessionFailed = "session failed, reconnecting";
constexpr std::string_view kChannelFailed = "vexo backward channel failed";

TEST(ReverseClient, BacksOffDoublingAfterEachFailedSession) {
  test_support::ClosedPort closed;
  ReverseClientSettings settings = client_settings(1);
  settings.server_addr = loopback(closed.port());
  settings.reconnect_initial = 1000;
  settings.reconnect_max = 5000;
  ClientOnClock<ReverseClient> run(settings);
  // Each round waits until the client sleeps in its back-off, then wakes it. The wait doubles from
  // 1000 to 2000 and 4000; the next would be 8000 and is cut to the maximum of 5000, where it
  // stays.
  for (int round = 0; round < 5; ++round) {
    while (run.clock.sleepers() == 0) run.io.run_one_for(100ms);
    // The maximum back-off, so one advance ends whichever wait the client is in.
    run.clock.advance(std::chrono::milliseconds(5000));
    // Runs the woken client far enough to leave its sleep, so that the next round does not mistake
    // the old sleeper for a new one.
    run.io.poll();
  }
  EXPECT_EQ(run.backoffs(kSessionFailed, 5), (std::vector<std::string>{"1000", "2000", "4000", "5000", "5000"}));
}

TEST(BackwardClient, BacksOffDoublingAfterEachFailedChannel) {
  test_support::ClosedPort closed;
  BackwardClientSettings settings;
  settings.server_addr = loopback(closed.port());
  settings.reconnect_initial_ms = 0;  // raised to 1 ms: a failing server is never redialled in a spin
  settings.reconnect_max_ms = 4;
  ClientOnClock<BackwardClient> run(std::move(settings), std::make_shared<DefaultTarget>("127.0.0.1", 1));
  // The same stepping as for the reverse client, with the cap reached sooner: 1, 2, 4, then 8 cut
  // to 4 twice. Advancing by 4 ms ends any of these waits.
  for (int round = 0; round < 5; ++round) {
    while (run.clock.sleepers() == 0) run.io.run_one_for(100ms);
    run.clock.advance(std::chrono::milliseconds(4));
    run.io.poll();
  }
  EXPECT_EQ(run.backoffs(kChannelFailed, 5), (std::vector<std::string>{"1", "2", "4", "4", "4"}));
}

// Reads whatever the client sends and never answers.
void mute(int fd) {
  char buf[256];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

TEST(ReverseClient, GivesUpOnAServerThatNeverAcknowledgesWithinTheHandshakeTimeout) {
  std::atomic<int> connections{0};
  test_support::LoopbackServer server([&](int fd) {
    ++connections;
    mute(fd);
  });
  ReverseClientSettings settings = client_settings(1);
  settings.server_addr = loopback(server.port());
  settings.reconnect_initial = 1000;
  settings.handshake_timeout = 5000ms;
  ClientOnClock<ReverseClient> run(settings);
  // The deadline must be armed before the clock moves, since one set afterwards would count its
  // 5000 ms from the later time.
  ASSERT_TRUE(run.run_until([&] { return run.clock.sleepers() == 1; }));  // the handshake deadline
  // One millisecond short of the deadline nothing may have failed; the next millisecond makes 5000
  // and ends the handshake.
  run.clock.advance(4999ms);
  run.io.poll();
  EXPECT_TRUE(run.backoffs(kSessionFailed, 1).empty());
  run.clock.advance(1ms);
  ASSERT_TRUE(run.run_until([&] { return !run.backoffs(kSessionFailed, 1).empty(); }));
  EXPECT_EQ(run.capture.with_message(kSessionFailed)[0].field("error").value_or(""),
            "IO error: reverse control handshake timed out");
  EXPECT_EQ(run.backoffs(kSessionFailed, 1), std::vector<std::string>{"1000"});
  // Exactly the back-off just logged, so its end has to bring the second connection.
  run.clock.advance(1000ms);
  EXPECT_TRUE(run.run_until([&] { return connections == 2; }));
}

// A target that ends at once ends the control connection's side, which the server lets go of at
// once: the client then waits before its next session rather than redialling in a spin. An
// external client that leaves without a byte is an ordinary stream, and the next session follows
// at once.
TEST(ReverseClient, WaitsAfterATargetThatEndedBeforeAnyExternalClientCame) {
  std::atomic<int> targets{0};
  test_support::LoopbackServer ends_at_once([&](int) { ++targets; });
  Running<ReverseServer> server(server_settings());
  ReverseClientSettings settings = client_settings(ends_at_once.port());
  settings.server_addr = loopback(server.control_port());
  settings.reconnect_initial = 1000;
  ClientOnClock<ReverseClient> run(settings);
  // The clock stands still, so a client that backs off stays at one target connection. The
  // `targets > 2` half ends the wait early for one that redials in a spin, and the next check then
  // fails on the count.
  ASSERT_TRUE(run.run_until([&] { return !run.backoffs(kSessionFailed, 1).empty() || targets > 2; }));
  EXPECT_EQ(targets, 1);
  ASSERT_EQ(run.backoffs(kSessionFailed, 1), std::vector<std::string>{"1000"});
  EXPECT_EQ(run.capture.with_message(kSessionFailed)[0].field("error").value_or(""), "connection closed");
}

TEST(ReverseClient, ReconnectsAtOnceAfterAnExternalClientThatLeftWithoutAByte) {
  test_support::LoopbackServer target(test_support::echo);
  Running<ReverseServer> server(server_settings());
  ReverseClientSettings settings = client_settings(target.port());
  settings.server_addr = loopback(server.control_port());
  // Nobody advances the manual clock here, so a client that backed off would sleep for good. The
  // second session can only come about if the client redials without waiting.
  settings.reconnect_initial = 1000;
  ClientOnClock<ReverseClient> run(settings);
  const auto sessions = [&] { return run.capture.with_message("connected to reverse server").size(); };
  ASSERT_TRUE(run.run_until([&] { return server.server().stats()->active_control == 1; }));
  const int external = connect_loopback(server.external_port());
  // The count falls to zero when the server takes the connection for the external client. Closing
  // before that would test a client that left ahead of the pairing.
  ASSERT_TRUE(run.run_until([&] { return server.server().stats()->active_control == 0; }));  // paired
  ::close(external);
  EXPECT_TRUE(run.run_until([&] { return sessions() == 2 && server.server().stats()->active_control == 1; }));
  EXPECT_TRUE(run.backoffs(kSessionFailed, 1).empty());
}

TEST(BackwardServer, ClosesAChannelWithoutItsCredentialsWithinTheHandshakeTimeout) {
  core::ManualClock clock;
  Running<BackwardServer> running(
      BackwardServerSettings{core::SecretString("user:secret"), loopback(), loopback(), 256, 300000, 5000ms, {}}, clock);
  const int silent = connect_patiently(running.control_port());
  const int half_written = connect_patiently(running.control_port());
  // Seven of the eleven credential bytes, so the server is still waiting for the rest when time
  // runs out.
  ASSERT_TRUE(send_text(half_written, "user:se"));
  // One sleeper for each channel: both deadlines have to be running before the clock moves. The
  // heartbeat of 300000 ms is far longer, so the 5000 ms handshake timeout decides.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(4999ms);
  // Both are still waiting at 4999 ms. The half-written credentials neither shortened nor extended
  // that channel's deadline.
  EXPECT_EQ(clock.sleepers(), 2u);
  clock.advance(1ms);
  EXPECT_TRUE(closed_by_peer(silent));
  EXPECT_TRUE(closed_by_peer(half_written));
  ::close(silent);
  ::close(half_written);
}

// Silence past `heartbeat_interval` closes a channel, and the handshake timeout bounds the
// credentials too: a silent channel goes at whichever comes first (1 ms for a heartbeat of 0).
TEST(BackwardServer, ClosesASilentChannelAtTheShorterOfItsHeartbeatAndTheHandshakeTimeout) {
  // `closes_after` is the smaller of the two limits, with a heartbeat of 0 counted as 1 ms. With
  // 2000 and 10000 the channel goes at 2000; with no handshake timeout the heartbeat alone
  // decides.
  struct Case {
    const char* name;
    std::uint64_t heartbeat_ms;
    std::optional<std::chrono::milliseconds> handshake;
    std::chrono::milliseconds closes_after;
  };
  const Case cases[] = {
      {"heartbeat shorter", 2000, 10000ms, 2000ms},
      {"heartbeat longer", 300000, 10000ms, 10000ms},
      {"both equal", 5000, 5000ms, 5000ms},
      {"no handshake timeout", 2000, std::nullopt, 2000ms},
      {"heartbeat of 0", 0, 10000ms, 1ms},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the single rejection expected below cannot be one left from
    // the case before.
    core::log::ScopedCapture capture;
    core::ManualClock clock;
    Running<BackwardServer> running(
        BackwardServerSettings{core::SecretString("user:secret"), loopback(), loopback(), 256, c.heartbeat_ms, c.handshake, {}},
        clock);
    const int silent = connect_patiently(running.control_port());
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; })) << c.name;
    // Stops 1 ms short of the limit to show that the channel is still held. For the heartbeat of 0
    // this advances by nothing.
    clock.advance(c.closes_after - 1ms);
    EXPECT_EQ(clock.sleepers(), 1u) << c.name;
    clock.advance(1ms);
    EXPECT_TRUE(closed_by_peer(silent)) << c.name;
    // The peer may see the close before the log line is written, so the line is waited for.
    EXPECT_TRUE(eventually([&] { return capture.with_message("vexo backward auth rejected").size() == 1; })) << c.name;
    ::close(silent);
  }
}

// A backward client slot against a channel server that either closes each channel at once or
// keeps it silently, relaying to an echo target.
struct BackwardSlot {
  // The servers are built before `run`, since the client's settings and target take their ports. A
  // handler that returns at once ends its channel, while `mute` holds it until the client closes.
  explicit BackwardSlot(bool server_closes_at_once)
      : server([this, server_closes_at_once](int fd) {
          ++channels;
          if (!server_closes_at_once) mute(fd);
        }),
        target([this](int fd) {
          ++targets;
          test_support::echo(fd);
        }),
        run(settings(server.port()), std::make_shared<DefaultTarget>("127.0.0.1", target.port())) {}

  static BackwardClientSettings settings(unsigned short server_port) {
    BackwardClientSettings settings;
    settings.credentials = core::SecretString("user:secret");
    settings.server_addr = loopback(server_port);
    // The idle limit in milliseconds; the expiry test advances its clock by just this much.
    settings.heartbeat_ms = 1000;
    return settings;
  }

  // Both counters come before the servers whose threads increment them, so they are still there
  // when those servers are torn down.
  std::atomic<int> channels{0};
  std::atomic<int> targets{0};
  test_support::LoopbackServer server;
  test_support::LoopbackServer target;
  ClientOnClock<BackwardClient> run;
};

TEST(BackwardClient, DialsTheNextChannelAtOnceAfterOneExpired) {
  BackwardSlot slot(false);
  // The channel's relay waits on both idle limits.
  ASSERT_TRUE(slot.run.run_until([&] { return slot.targets == 1 && slot.run.clock.sleepers() == 2; }));
  // Reaches the idle limit of 1000 ms and then stops the clock. A back-off would sleep on that
  // clock, so the second channel below can only come from an immediate redial.
  slot.run.clock.advance(1000ms);
  EXPECT_TRUE(slot.run.run_until([&] { return slot.channels == 2; }));
  EXPECT_TRUE(slot.run.backoffs(kChannelFailed, 1).empty());
}

TEST(BackwardClient, BacksOffAfterAChannelTheServerDroppedUnused) {
  BackwardSlot slot(true);
  ASSERT_TRUE(slot.run.run_until([&] { return !slot.run.backoffs(kChannelFailed, 1).empty(); }));
  EXPECT_EQ(slot.run.backoffs(kChannelFailed, 1), std::vector<std::string>{"1000"});
  // Runs whatever is ready, giving a redial that skipped the wait its chance to show before the
  // channels are counted.
  slot.run.io.poll();
  EXPECT_EQ(slot.channels, 1);
}

TEST(BackwardServer, BytesAfterTheCredentialsAreTheChannelsFirstData) {
  net::io_context io{1};
  // Held still: a heartbeat of 0 leaves the credentials 1 ms, which a loaded machine can miss.
  core::ManualClock clock;
  BackwardServerSettings settings{core::SecretString("user:secret"), loopback(), loopback(), 256, 0, std::nullopt, {}};
  BackwardServer server(std::move(settings), clock);
  auto control = server.bind(io.get_executor());
  ASSERT_TRUE(control) << control.error().to_string();
  // Read before the other thread starts running the server.
  const unsigned short external = server.external_address()->port();
  net::co_spawn(io, server.serve(), net::detached);
  std::thread runner([&] { io.run(); });
  const int channel = connect_loopback(control->port());
  // The credentials carry no terminator on this channel, so the server has to split by length: the
  // first 11 bytes are "user:secret" and the remaining 5 are data. Sending them together makes it
  // likely that one read at the server takes in both.
  const std::string opening = "user:secretextra";
  ASSERT_EQ(::send(channel, opening.data(), opening.size(), MSG_NOSIGNAL), static_cast<ssize_t>(opening.size()));
  const int client = connect_loopback(external);
  char buf[16];
  const ssize_t n = ::recv(client, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "extra");
  ::close(client);
  ::close(channel);
  // Cancelled on the io thread, where the server runs. The join has to come before `server` and
  // `io` go out of scope.
  net::post(io, [&] { server.shutdown_token().cancel(); });
  runner.join();
}

TEST(BackwardServerSettings, RefusesListenersOffLoopbackWithoutCredentials) {
  // The wildcard address takes connections from every interface, so it counts as off loopback.
  const auto open = Endpoint(net::ip::make_address("0.0.0.0"), 9000);
  // Only the external listener is open here, and the error names that one. The two checks below
  // pass because credentials permit open listeners, and loopback listeners need none.
  EXPECT_EQ(BackwardServerSettings({core::SecretString(""), loopback(1), open, 256, 0, std::nullopt, {}})
                .validate()
                .error()
                .to_string(),
            "invalid configuration: vexo backward server external_bind=0.0.0.0:9000 is non-loopback but no "
            "authentication is configured; set auth_username/auth_password or bind to loopback");
  EXPECT_TRUE(BackwardServerSettings({core::SecretString("u:p"), open, open, 256, 0, std::nullopt, {}}).validate());
  EXPECT_TRUE(
      BackwardServerSettings({core::SecretString(""), loopback(1), loopback(2), 256, 0, std::nullopt, {}}).validate());
}

TEST(ReverseClient, RefusesTlsSettingsItCannotUse) {
  EXPECT_EQ(build_client_tls({"", std::nullopt, std::nullopt, std::nullopt}).error().to_string(),
            "invalid configuration: reverse client TLS requires a server_name for SNI/verification");
  EXPECT_EQ(build_client_tls({"bad name!", std::nullopt, std::nullopt, std::nullopt}).error().to_string(),
            "invalid configuration: reverse client TLS has an invalid server_name 'bad name!'");
  // "x" is not a certificate, yet the error is about the missing key: the pair is checked for
  // completeness before its content matters.
  EXPECT_EQ(build_client_tls({"localhost", std::nullopt, std::string("x"), std::nullopt}).error().to_string(),
            "invalid configuration: reverse client mTLS requires both client certificate and key");
}

// Answers every lookup alike.
class FixedResolver final : public core::Resolver {
 public:
  // An answer holding an empty list is a lookup that succeeded without addresses, not one that
  // failed. Each call returns a copy, so the resolver can be shared by all the cases.
  explicit FixedResolver(core::LookupResult answer) : answer_(std::move(answer)) {}
  net::awaitable<core::LookupResult> resolve(std::string, std::uint16_t) const override { co_return answer_; }

 private:
  core::LookupResult answer_;
};

// Refuses as the service's route policy does when a rule blocks the target.
class BlockingPolicy final : public ReverseRoutePolicy {
 public:
  core::Result<RouteTarget, std::string> resolve() const override {
    return core::unexpected(std::string("route rejected: Blocked"));
  }
};

// Acknowledges the control connection's credential line, then reads until the client closes.
void acknowledge(int fd) {
  // Takes the whole 12-byte line before answering, then keeps the connection open, so the error a
  // test sees comes from the client's target and not from a dropped control connection.
  receive_text(fd, std::string_view("user:secret\n").size());
  send_text(fd, "\x01");
  mute(fd);
}

// Makes a single attempt, without the reconnect loop, and returns its outcome as text. The io
// context runs until the attempt ends or five seconds have passed; in the latter case the text is
// still "not finished".
template <class Client>
std::string one_attempt(Client& client) {
  net::io_context io{1};
  std::string error = "not finished";
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    core::Result<void, ReverseError> result;
    // The two clients name their single attempt differently, and only the branch for the given
    // type is compiled.
    if constexpr (std::is_same_v<Client, ReverseClient>) {
      result = co_await client.run_session(std::nullopt);
    } else {
      result = co_await client.run_channel();
    }
    error = result ? "success" : result.error().to_string();
  }, net::detached);
  io.run_for(5s);
  return error;
}

// Every name here resolves to nothing; a refused route carries the policy's text alone.
TEST(ReverseClients, UnresolvableNamesAndRefusedRoutesReadAsTheirCauses) {
  const FixedResolver nothing(core::LookupResult(std::vector<net::ip::tcp::endpoint>{}));
  const auto unresolvable = std::make_shared<DefaultTarget>("target.invalid", 80);
  const auto blocked = std::make_shared<BlockingPolicy>();

  test_support::LoopbackServer reverse_server(acknowledge);
  // `error` is what the session returns and `recorded` is what telemetry keeps. They differ: an
  // unresolvable target is recorded as a failed target connect, and a refused route loses its
  // "invalid configuration" prefix.
  struct ReverseCase {
    std::shared_ptr<const ReverseRoutePolicy> policy;
    std::string error;
    std::string recorded;
  };
  const ReverseCase reverse_cases[] = {
      {unresolvable, "IO error: could not resolve to any address",
       "target connect failed: could not resolve to any address"},
      {blocked, "invalid configuration: route rejected: Blocked", "route rejected: Blocked"},
  };
  for (const auto& c : reverse_cases) {
    ReverseClientSettings settings = client_settings(1);
    settings.server_addr = loopback(reverse_server.port());
    ReverseClient client(settings, core::steady_clock(), nothing);
    auto telemetry = std::make_shared<TunnelTelemetry>();
    client.set_telemetry(telemetry);
    client.set_resolver(c.policy);
    EXPECT_EQ(one_attempt(client), c.error);
    EXPECT_EQ(telemetry->last_error.lock()->value_or(""), c.recorded) << c.error;
  }

  // A mute server is enough here, as the backward client goes on to its target without waiting for
  // an acknowledgement.
  test_support::LoopbackServer backward_server(mute);
  core::Hop server_hop;
  server_hop.protocols = {core::ProtocolKind::Socks5};
  server_hop.endpoint = {"127.0.0.1", backward_server.port()};
  core::Hop unresolvable_jump;
  unresolvable_jump.protocols = {core::ProtocolKind::Http};
  unresolvable_jump.endpoint = {"jump.invalid", 8080};
  // The cases fail at the target, at a hop of the chain and at the route policy in turn. The first
  // two read alike, while a refusal gains the channel's own "vexo backward route rejected" prefix.
  struct BackwardCase {
    std::optional<core::ProxyChain> chain;
    std::shared_ptr<const ReverseRoutePolicy> policy;
    std::string error;
  };
  const BackwardCase backward_cases[] = {
      {std::nullopt, unresolvable, "IO error: could not resolve to any address"},
      {core::ProxyChain{{server_hop, unresolvable_jump}}, std::make_shared<DefaultTarget>("127.0.0.1", 1),
       "IO error: could not resolve to any address"},
      {std::nullopt, blocked, "invalid configuration: vexo backward route rejected: route rejected: Blocked"},
  };
  for (const auto& c : backward_cases) {
    BackwardClientSettings settings;
    settings.credentials = core::SecretString("user:secret");
    settings.backward_chain = c.chain;
    settings.server_addr = loopback(backward_server.port());
    BackwardClient client(std::move(settings), c.policy, core::steady_clock(), nothing);
    EXPECT_EQ(one_attempt(client), c.error);
  }
}

}  // namespace
}  // namespace oxbrow::protocol::reverse
