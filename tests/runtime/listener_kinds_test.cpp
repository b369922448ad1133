/*
 * Runs whole services with WebSocket, Unix-socket and transparent listeners and drives them with
 * real clients: raw sockets, curl and socat. A test builds a config, starts a RunningService,
 * waits until it is ready or has failed, and then compares what the client saw with the captured
 * log events, the metrics and the shared service state. The service works concurrently with the
 * test, so many of its effects are polled for with a deadline. The transparent tests that need
 * redirect rules run in a network namespace of their own. The last test calls the redirection
 * probe directly on prepared files.
 */
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "runtime/service_view.hpp"
#include "runtime/supervisor.hpp"
#include "support/configs.hpp"
#include "support/loopback.hpp"
#include "support/network_namespace.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/temp_dir.hpp"

namespace oxbrow::runtime {
namespace {

using namespace oxbrow::runtime::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts from an ordinary TCP spec and adds the socket path, so the TCP address is still set in
// the spec although the listener is to use the path. The limit becomes the listener's own
// connection limit.
config::ListenerSpec unix_spec(std::string name, const std::string& path, uint32_t limit = 1024) {
  auto spec = listener(std::move(name), "127.0.0.1:0");
  spec.unix = config::UnixSocketSpec{path, 0660, true};
  spec.connection_limit = limit;
  return spec;
}

config::CompiledConfig unix_listener(const std::string& path, uint32_t limit = 1024) {
  config::CompiledConfig config;
  config.listeners.push_back(unix_spec("u", path, limit));
  return config;
}

// The value of the metric family `family` in `text`.
std::optional<std::string> metric(const std::string& text, const std::string& family) {
  // Only a match at the start of a line counts, which passes over comment lines such as "# TYPE
  // name counter". The match is a prefix: a longer name that begins with the same text would be
  // taken too, and the first hit wins.
  std::size_t at = 0;
  while ((at = text.find(family, at)) != std::string::npos) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    // The value is what follows the last space, so a line "name{listener="a"} 3" gives "3", with
    // or without labels.
    if (at == 0 || text[at - 1] == '\n') return line.substr(line.rfind(' ') + 1);
    // Goes on from the line's end. On a last line without a newline this is npos, and the next
    // search ends the loop.
    at = end;
  }
  return std::nullopt;
}

// A blocking client of a Unix socket; -1 when it cannot connect.
int connect_unix(const std::string& path) {
  // Close-on-exec keeps the descriptor out of programs the tests spawn; an inherited copy would
  // hold the connection open after the test closes its own.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() writes no terminator. The zeroed struct and the byte kept free at the end supply it,
  // and a path that does not fit is cut short.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server closed `fd` within `wait` without sending anything.
bool closed_by_server(int fd, std::chrono::milliseconds wait) {
  timeval tv{0, static_cast<suseconds_t>(wait.count() * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  // recv returns 0 only when the peer has ended the stream in order. A received byte gives 1 and
  // an error gives -1, and both count as not closed.
  return ::recv(fd, &byte, 1, 0) == 0;
}

// Polls up to 500 times, 10 ms apart, so a condition gets about five seconds. The first check
// comes before any sleep, so a condition that already holds costs no wait.
template <class Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 500; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Such a listener starts; each client's upgrade request is closed without any answer.
TEST(WebSocketListener, WithoutAFixedTargetClosesEveryConnection) {
  // The capture is declared before the service, so it sees the start-up events and, as locals are
  // destroyed in reverse order, outlives the service.
  core::log::ScopedCapture capture;
  config::CompiledConfig config;
  config.listeners.push_back(listener("ws", "127.0.0.1:0", {core::InboundProtocol::WebSocket}));
  RunningService service(config);
  ASSERT_TRUE(service.wait_ready()) << service.prepare_error;
  for (int i = 0; i < 2; ++i) {
    Client client(service.port());
    ASSERT_TRUE(client.connected());
    // The handshake request is complete, so the missing target is what ends the connection and not
    // a malformed request.
    client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(client.receive(5s), std::nullopt);
  }
  // The client can see the close before the event is recorded, so the count is polled. Two clients
  // must give exactly two events.
  ASSERT_TRUE(eventually([&] { return capture.with_message("advanced listener ended").size() == 2; }));
  for (const auto& event : capture.with_message("advanced listener ended")) {
    EXPECT_EQ(event.level, core::log::Level::debug);
    EXPECT_EQ(event.target, "oxbrow_runtime::supervisor");
    EXPECT_EQ(event.field("error"), "WebSocket listener requires a fixed target");
  }
  EXPECT_TRUE(eventually([&] { return service.state->active_connections.load() == 0; }));
}

TEST(UnixListener, SocatAndCurlReachTheOriginThroughTheSocket) {
  ASSERT_TRUE(test_support::have_program("socat"));
  ASSERT_TRUE(test_support::have_program("curl"));
  core::log::ScopedCapture capture;
  test_support::TempDir dir;
  const std::string path = (dir.path() / "proxy.sock").string();
  test_support::LoopbackServer origin(test_support::hello);
  const std::string target = "127.0.0.1:" + std::to_string(origin.port());
  // curl --unix-socket speaks to the socket as to the origin: a raw listener forwards it there.
  const std::string raw_path = (dir.path() / "raw.sock").string();
  // Listener 0 is the proxy "u" and listener 1 the raw forwarder; the index is what the address
  // check below relies on.
  config::CompiledConfig config = unix_listener(path);
  config.listeners.push_back(unix_spec("raw", raw_path));
  config.listeners.back().protocols = {core::InboundProtocol::Raw};
  config.listeners.back().fixed_target = core::TargetAddr::from_endpoint("127.0.0.1", origin.port());
  RunningService service(std::move(config));
  ASSERT_TRUE(service.wait_ready()) << service.prepare_error;
  struct stat info {};
  // lstat does not follow links, so the socket type is proved for the path itself.
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask keeps the permission, set-id and sticky bits. A bare bind would leave a mode that
  // depends on the umask, 0755 under 022, so 0660 shows that the configured mode was applied.
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_EQ(capture.with_message("unix socket listener created at " + path + " (u)").size(), 1u);
  EXPECT_FALSE(service.state->listener_addresses.lock()->at(0).has_value()) << "a Unix listener has no address";

  const auto direct = test_support::run_program(
      {"curl", "-s", "--max-time", "10", "--unix-socket", raw_path, "http://" + target + "/"});
  EXPECT_EQ(direct.out, "hello") << direct.err;
  // curl takes a proxy behind a Unix socket as the host "localhost" followed by the absolute path.
  // The path begins with a slash, so plain concatenation gives a valid URL.
  const auto socks = test_support::run_program(
      {"curl", "-s", "--max-time", "10", "-x", "socks5://localhost" + path, "http://" + target + "/"});
  EXPECT_EQ(socks.out, "hello") << socks.err;
  test_support::ProcessOptions input;
  // The CONNECT and the request meant for the tunnel are written together, so the second can reach
  // the proxy before the tunnel is up. Those early bytes must still get to the origin.
  input.input = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // After its input ends, socat waits up to five seconds for the answer; its much shorter default
  // could cut a slow reply off. The output also holds the reply to CONNECT, hence the search
  // instead of an equality.
  const auto socat = test_support::run_program({"socat", "-t", "5", "-", "UNIX-CONNECT:" + path}, input);
  EXPECT_NE(socat.out.find("hello"), std::string::npos) << socat.out << socat.err;

  // Three clients ran: one curl through the raw listener, then curl and socat through the proxy.
  // Completion may be logged after a client has exited, so it is polled for.
  ASSERT_TRUE(eventually([&] { return capture.with_message("unix connection completed").size() == 3; }));
  for (const auto& event : capture.with_message("unix connection completed")) {
    EXPECT_EQ(event.target, "oxbrow_runtime::supervisor");
    EXPECT_EQ(event.field("outcome"), "Completed");
    EXPECT_TRUE(event.field("duration_ms").has_value());
  }
  // Without this flag the loop would pass even if no event carried a "conn" span.
  bool spans_seen = false;
  for (const auto& event : capture.events()) {
    if (!event.in_span("conn")) continue;
    spans_seen = true;
    EXPECT_EQ(event.span_field("conn", "peer"), "127.0.0.1:0");
    EXPECT_EQ(event.span_field("conn", "listener_type"), "unix");
    EXPECT_TRUE(event.span_field("conn", "socket_path") == path || event.span_field("conn", "socket_path") == raw_path);
  }
  EXPECT_TRUE(spans_seen);
  // One sample covers both listeners: two connections on "u" and one on "raw".
  EXPECT_EQ(metric(service.state->metrics->render(), "oxbrow_unix_listener_connections_accepted_total"), "3");

  service.stop();
  // symlink_status looks at the path itself, so a dangling link left there would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the stop removes the socket files";
  EXPECT_FALSE(fs::exists(fs::symlink_status(raw_path)));
  EXPECT_TRUE(capture.with_message("failed to cleanup unix socket: ").empty());
  EXPECT_EQ(service.state->active_connections.load(), 0u);
}

// Each path a socket cannot be bound at: alone, the listener fails the start with its bind
// error; beside a TCP listener, the service starts without it and shows no address for it.
TEST(UnixListener, UnbindablePathsFailAloneAndAreLeftOutBesideAnotherListener) {
  test_support::TempDir dir;
  const std::string not_a_socket = "I/O error: refusing to unlink non-socket path '{}' (file_type is not a socket)";
  struct Case {
    const char* name;
    std::function<std::string()> make;  // gives the path
    std::string error;                  // "{}" stands for the path
  };
  // The paths are made by functions so that each obstacle is created only when its case runs. The
  // 120-character name is longer than the 108 bytes Linux has for a socket path, before the
  // directory is even counted.
  const std::vector<Case> cases = {
      {"regular file", [&] { return dir.file("taken", "not a socket"); }, not_a_socket},
      {"directory",
       [&] {
         fs::create_directory(dir.path() / "dir");
         return (dir.path() / "dir").string();
       },
       not_a_socket},
      {"symlink",
       [&] {
         // The link's target is never created, so the refusal rests on the link itself and not on
         // what it points to.
         fs::create_symlink(dir.path() / "elsewhere.sock", dir.path() / "link");
         return (dir.path() / "link").string();
       },
       "I/O error: refusing to unlink symlink at '{}' (target type not verified)"},
      {"too long", [&] { return (dir.path() / std::string(120, 'x')).string(); },
       "I/O error: " + core::IoError::from_errno(ENAMETOOLONG).to_string()},
      {"missing directory", [&] { return (dir.path() / "missing" / "s.sock").string(); },
       "invalid socket path: parent directory '" + (dir.path() / "missing").string() + "' does not exist"},
  };
  const Endpoint none(boost::asio::ip::address_v4::any(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made once and used for both starts below. The obstacle must survive the first failed start,
    // or the second service would be able to bind.
    const std::string path = c.make();
    std::string error = c.error;
    // Puts the path into the texts that have a place for it; the others are complete and stay as
    // they are. For the symlink case the result reads "refusing to unlink symlink at '<dir>/link'
    // ...".
    if (const auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, path);
    {
      core::log::ScopedCapture capture;
      RunningService alone(unix_listener(path));
      EXPECT_FALSE(alone.wait_ready());
      alone.stop();
      // The outer optional tells that the run has ended, the inner value whether it succeeded.
      // Both are asserted before the error is read, since reading it is only valid on a failure.
      ASSERT_TRUE(alone.result.has_value());
      ASSERT_FALSE(*alone.result);
      EXPECT_EQ(alone.result->error().to_string(), "listener bind error on " + path + ": " + error);
      const auto errors = capture.with_message("failed to bind unix socket at " + path + " for listener 'u': " + error);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].level, core::log::Level::error);
    }
    config::CompiledConfig beside = unix_listener(path);
    beside.listeners.push_back(listener("t"));
    RunningService service(std::move(beside));
    ASSERT_TRUE(service.wait_ready()) << service.prepare_error;
    const auto view = make_service_view(service.state);
    const auto addresses = view->bound_addresses();
    // The listener that could not bind keeps its entry, so positions in the list still match the
    // config and the TCP listener stays at index 1.
    ASSERT_EQ(addresses.listeners.size(), 2u);
    EXPECT_EQ(addresses.listeners[0], std::make_pair(std::string("u"), none));
    EXPECT_EQ(addresses.listeners[1].second, service.address(1));
    EXPECT_EQ(view->status().listeners.at(0).local_addr, none);
    EXPECT_EQ(view->admin_view().listeners.at(0).local_addr, "");
    Client client(service.port(1));
    EXPECT_TRUE(client.connected()) << "the other listener serves";
  }
  // By now two services have tried to bind over this file. Its unchanged content shows that
  // neither removed or overwrote it.
  std::ifstream kept(dir.path() / "taken");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a socket");
}

// A bound Unix listener shows its path where an address is text, and no TCP address.
TEST(UnixListener, BoundListenerShowsItsPathAndNoTcpAddress) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "proxy.sock").string();
  RunningService service(unix_listener(path));
  ASSERT_TRUE(service.wait_ready()) << service.prepare_error;
  const auto view = make_service_view(service.state);
  EXPECT_EQ(view->bound_addresses().listeners.at(0).second, Endpoint(boost::asio::ip::address_v4::any(), 0));
  EXPECT_EQ(view->admin_view().listeners.at(0).local_addr, path);
}

TEST(UnixListener, FailedStartRemovesTheSocketFilesItBound) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "first.sock").string();
  // Holds the port that the second listener asks for. Unlike an unbindable Unix path beside
  // another listener, which is left out, a taken TCP port fails the whole start even though the
  // Unix listener can bind.
  test_support::LoopbackServer occupied(test_support::hello);
  config::CompiledConfig config = unix_listener(path);
  config.listeners.push_back(listener("t", "127.0.0.1:" + std::to_string(occupied.port())));
  RunningService service(std::move(config));
  EXPECT_FALSE(service.wait_ready());
  service.join();
  ASSERT_TRUE(service.result.has_value());
  ASSERT_FALSE(*service.result);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "nothing is left at the path";
  // The directory started empty, so this also catches helper files left under another name.
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nor beside it";
}

TEST(UnixListener, ClientsOverTheLimitAreClosedAtOnce) {
  core::log::ScopedCapture capture;
  test_support::TempDir dir;
  const std::string path = (dir.path() / "limited.sock").string();
  RunningService service(unix_listener(path, 2));
  ASSERT_TRUE(service.wait_ready()) << service.prepare_error;
  const int first = connect_unix(path);
  const int second = connect_unix(path);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // connect returns once the kernel has queued the client, before the service has taken it.
  // Waiting for both to be active fills the limit of two and lets the id counter settle before it
  // is read.
  ASSERT_TRUE(eventually([&] { return service.state->active_connections.load() == 2; }));
  const uint64_t ids = service.state->next_connection_id.load();

  const int third = connect_unix(path);
  ASSERT_GE(third, 0) << "accepted first, then closed";
  EXPECT_TRUE(closed_by_server(third, 2000ms));
  // Read without polling, so the event has to be recorded before the close that the client has
  // just seen.
  const auto dropped = capture.with_message("dropping Unix connection: connection limit reached");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("limit"), "2");
  EXPECT_EQ(dropped[0].field("listener"), "u");
  EXPECT_EQ(service.state->next_connection_id.load(), ids) << "a dropped connection takes no id";

  ::close(first);
  // The service notices the closed client in its own time; connecting before the count falls could
  // get the next client dropped as well.
  ASSERT_TRUE(eventually([&] { return service.state->active_connections.load() == 1; }));
  const int fourth = connect_unix(path);
  // An admitted client that sends nothing gets nothing back, so the receive times out after 300 ms
  // and counts as not closed.
  EXPECT_FALSE(closed_by_server(fourth, 300ms)) << "a freed slot admits the next client";
  for (const int fd : {second, third, fourth}) ::close(fd);
}

TEST(TransparentListener, RedirectedConnectionIsServedWithItsOriginalDestination) {
  for (const char* program : {"ip", "nft", "curl"}) ASSERT_TRUE(test_support::have_program(program));
  core::log::ScopedCapture capture;
  // A failed ASSERT inside the lambda returns from the lambda only, not from the test function.
  test_support::in_network_namespace([&] {
    // Loopback is down in a new network namespace, and every address used here is on it.
    ASSERT_EQ(test_support::run_program({"ip", "link", "set", "lo", "up"}).code, 0);
    // The namespace is new: nothing else holds a port in it. The rules go first, so that the
    // kernel tracks connections by the time the listener checks for it.
    for (const std::string rule : {"add table ip nat", "add chain ip nat output { type nat hook output priority -100; }",
                                   "add rule ip nat output ip daddr 127.0.0.2 tcp dport 1080 redirect to :18080"}) {
      const auto added = test_support::run_program({"nft", rule});
      ASSERT_EQ(added.code, 0) << rule << ": " << added.err;
    }
    test_support::LoopbackServer origin(test_support::hello);
    config::CompiledConfig config = one_listener("127.0.0.1:18080");
    config.listeners[0].transparent = config::TransparentSpec{"redir", true};
    RunningService service(std::move(config));
    ASSERT_TRUE(service.wait_ready()) << service.prepare_error;
    EXPECT_EQ(capture.with_message("transparent TCP listener listening on 127.0.0.1:18080 (a)").size(), 1u);

    const auto curl = test_support::run_program({"curl", "-s", "--max-time", "10", "--socks5", "127.0.0.2:1080",
                                                 "http://127.0.0.1:" + std::to_string(origin.port()) + "/"});
    EXPECT_EQ(curl.out, "hello") << curl.err;
    service.stop();
    // The service has been stopped, so the events are read without polling.
    const auto completed = capture.with_message("transparent connection completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].field("original_dst"), "127.0.0.2:1080");
    EXPECT_EQ(completed[0].field("outcome"), "Completed");
    EXPECT_EQ(completed[0].field("route"), "direct");
    const auto served = capture.with_message("connection completed");
    ASSERT_FALSE(served.empty());
    EXPECT_EQ(served[0].span_field("conn", "listener_type"), "transparent");
    EXPECT_EQ(served[0].span_field("conn", "original_dst"), "127.0.0.2:1080");
    const std::string metrics = service.state->metrics->render();
    EXPECT_EQ(metric(metrics, "oxbrow_transparent_connections_accepted_total"), "1");
    EXPECT_EQ(metric(metrics, "oxbrow_transparent_original_dst_failed_total"), "0");
    EXPECT_EQ(metric(metrics, "oxbrow_platform_capability_check_failures_total"), "0");
  });
}

TEST(TransparentListener, FailedLookupsAndClientsOverTheLimitAreClosedWithoutAConnection) {
  for (const char* program : {"ip", "nft"}) ASSERT_TRUE(test_support::have_program(program));
  core::log::ScopedCapture capture;
  test_support::in_network_namespace([&] {
    ASSERT_EQ(test_support::run_program({"ip", "link", "set", "lo", "up"}).code, 0);
    config::CompiledConfig config = one_listener("127.0.0.1:18080");
    config.listeners[0].transparent = config::TransparentSpec{"redir", true};
    config.listeners[0].connection_limit = 1;
    Seams seams;
    // No redirect rules exist yet, so the real check could report the capability as absent and
    // turn this into a plain TCP listener. Answering for it keeps the transparent path in use and
    // lets the lookup itself fail.
    seams.redirect_probe = [] { return CapabilityStatus::Available; };
    RunningService service(std::move(config), std::move(seams));
    ASSERT_TRUE(service.wait_ready()) << service.prepare_error;
    // Taken before the first client, as the base against which the later id checks are made.
    const uint64_t ids = service.state->next_connection_id.load();
    // Renders anew on each call, so every check sees the current counters.
    const auto metrics = [&](const char* family) { return metric(service.state->metrics->render(), family); };

    // Nothing redirects in the new namespace yet, so a client of the listener itself has no
    // original destination.
    const int direct = test_support::connect_ipv4("127.0.0.1", 18080);
    ASSERT_GE(direct, 0);
    EXPECT_TRUE(closed_by_server(direct, 2000ms));
    ::close(direct);
    const std::string failed =
        "failed to get original destination for transparent connection on 'a': "
        "no original destination found for this connection";
    ASSERT_TRUE(eventually([&] { return capture.with_message(failed).size() == 1; }));
    const auto warning = capture.with_message(failed)[0];
    EXPECT_EQ(warning.level, core::log::Level::warn);
    EXPECT_FALSE(warning.in_span("transparent_original_dst_failed")) << "the span is opened, never entered";
    // A span that was never entered is not attached to the event, so it has to be looked for among
    // the recorded spans.
    std::vector<core::log::CapturedSpan> spans;
    for (const auto& span : capture.spans()) {
      if (span.name == "transparent_original_dst_failed") spans.push_back(span);
    }
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].field("listener"), "a");
    EXPECT_EQ(spans[0].field("error"), "no original destination found for this connection");
    EXPECT_EQ(metrics("oxbrow_transparent_connections_accepted_total"), "1") << "admitted, though not served";
    EXPECT_EQ(metrics("oxbrow_transparent_original_dst_failed_total"), "1");

    for (const std::string rule : {"add table ip nat", "add chain ip nat output { type nat hook output priority -100; }",
                                   "add rule ip nat output ip daddr 127.0.0.2 tcp dport 1080 redirect to :18080"}) {
      const auto added = test_support::run_program({"nft", rule});
      ASSERT_EQ(added.code, 0) << rule << ": " << added.err;
    }
    // The failed lookup gave its place back: the one place admits this client.
    const int held = test_support::connect_ipv4("127.0.0.2", 1080);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(eventually([&] { return service.state->active_connections.load() == 1; }));
    EXPECT_EQ(service.state->next_connection_id.load(), ids + 1) << "only a served connection takes an id";

    const int over = test_support::connect_ipv4("127.0.0.2", 1080);
    ASSERT_GE(over, 0) << "accepted first, then closed";
    EXPECT_TRUE(closed_by_server(over, 2000ms));
    ::close(over);
    const auto dropped = capture.with_message("dropping transparent connection: connection limit reached");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, core::log::Level::debug);
    EXPECT_EQ(dropped[0].field("listener"), "a");
    EXPECT_EQ(dropped[0].field("limit"), "1");
    // Still one id, for the held client: neither the failed lookup nor the dropped client took
    // one.
    EXPECT_EQ(service.state->next_connection_id.load(), ids + 1);
    // Two of the three clients were admitted, the direct one and the held one. The client over the
    // limit is not counted, and the failure count stays at the one lookup that failed.
    EXPECT_EQ(metrics("oxbrow_transparent_connections_accepted_total"), "2");
    EXPECT_EQ(metrics("oxbrow_transparent_original_dst_failed_total"), "1");
    EXPECT_FALSE(closed_by_server(held, 200ms)) << "the admitted client is still served";
    ::close(held);
  });
}

TEST(TransparentListener, FallsBackToTcpWithoutTheCapability) {
  ASSERT_TRUE(test_support::have_program("curl"));
  core::log::ScopedCapture capture;
  test_support::LoopbackServer origin(test_support::hello);
  config::CompiledConfig config = one_listener();
  config.listeners[0].transparent = config::TransparentSpec{"redir", true};
  Seams seams;
  // The check reports a missing privilege whatever the host can do, so this test needs neither a
  // namespace nor redirect rules.
  seams.redirect_probe = [] { return CapabilityStatus::MissingPrivilege; };
  RunningService service(std::move(config), std::move(seams));
  ASSERT_TRUE(service.wait_ready()) << service.prepare_error;

  const auto warnings = capture.with_message(
      "transparent proxy not available for listener 'a' (missing privilege); falling back to normal TCP listener");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::warn);
  // Here the warning is logged inside the span, unlike the one for a failed lookup, so the span's
  // fields can be read from the event.
  EXPECT_EQ(warnings[0].span_field("capability_check_failed", "capability"), "LinuxOriginalDstIpv4");
  EXPECT_EQ(warnings[0].span_field("capability_check_failed", "status"), "missing privilege");
  EXPECT_EQ(warnings[0].span_field("capability_check_failed", "listener"), "a");
  const std::string proxy = "127.0.0.1:" + std::to_string(service.port());
  EXPECT_EQ(capture.with_message("listening on " + proxy + " (a)").size(), 1u);

  // curl connects straight to the listener, without a redirect. A listener still in transparent
  // mode would find no original destination and close it, so the answer shows that plain TCP
  // handling took over.
  const auto curl = test_support::run_program({"curl", "-s", "--max-time", "10", "--socks5", proxy,
                                               "http://127.0.0.1:" + std::to_string(origin.port()) + "/"});
  EXPECT_EQ(curl.out, "hello");
  const std::string metrics = service.state->metrics->render();
  EXPECT_EQ(metric(metrics, "oxbrow_transparent_connections_accepted_total"), "0");
  // The failed check at start is counted once; the connection served afterwards adds nothing to
  // the transparent counter above.
  EXPECT_EQ(metric(metrics, "oxbrow_platform_capability_check_failures_total"), "1");
}

TEST(RedirectionProbe, ConnectionTrackingServesWhereNoIpTablesAreLoaded) {
  test_support::TempDir dir;
  const std::string tables = dir.file("tables", "nat\n");
  const std::string empty = dir.file("empty", "\n");
  const std::string conntrack = dir.file("conntrack", "65536\n");
  const std::string missing = (dir.path() / "missing").string();
  // Either source is enough: a table list that names a table, or a present connection-tracking
  // file. An empty or missing list falls through to the second, and only when both fail is the
  // kernel reported as unsupported.
  EXPECT_EQ(probe_redirection(tables, missing), CapabilityStatus::Available);
  EXPECT_EQ(probe_redirection(empty, conntrack), CapabilityStatus::Available);
  EXPECT_EQ(probe_redirection(missing, conntrack), CapabilityStatus::Available);
  EXPECT_EQ(probe_redirection(empty, missing), CapabilityStatus::KernelUnsupported);
}

}  // namespace
}  // namespace oxbrow::runtime
