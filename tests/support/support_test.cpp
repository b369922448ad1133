// The shared test support itself: children get exactly their argv and are stopped with all they
// forked; peers are found on the port they bound; a missing peer is a failure with its reason.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/listening.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"

namespace oxbrow::test_support {
namespace {

// True while `pid` is a live process (not gone, not a zombie).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// A process sent SIGKILL is gone once the kernel has run its exit, which a loaded machine may
// take a moment to do: waits up to five seconds for it.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !alive(pid);
}

std::string round_trip(int fd, const std::string& bytes) {
  if (fd < 0) return "connect failed";
  [[maybe_unused]] auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got(bytes.size(), '\0');
  const auto n = ::recv(fd, got.data(), got.size(), MSG_WAITALL);
  ::close(fd);
  return got.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TEST(RunProgram, PassesArgvUnparsedAndSeparatesItsStreams) {
  // Shell syntax in an argument stays text: no shell sits between the test and the program.
  const auto done = run_program({"sh", "-c", "read line; echo \"out:$line:$1\"; echo err >&2; exit 3", "sh", "$(id); x"},
                                {.input = "fed in\n"});
  EXPECT_EQ(done.code, 3);
  EXPECT_EQ(done.out, "out:fed in:$(id); x\n");
  EXPECT_EQ(done.err, "err\n");

  EXPECT_EQ(run_program({"sh", "-c", "kill -TERM $$"}).code, 128 + SIGTERM);
  const auto env = run_program({"sh", "-c", "echo \"${http_proxy-unset} ${OXBROW_PROBE}\""},
                               {.environment = {{"OXBROW_PROBE", "set"}}});
  EXPECT_EQ(env.out, "unset set\n") << "proxy variables of the test's environment never reach a child";
}

TEST(ChildProcess, StopsTheWholeGroupWhenDestroyed) {
  pid_t grandchild = 0;
  pid_t child = 0;
  {
    // Both ignore SIGTERM (the ignored disposition passes to the sleep), so only SIGKILL ends them.
    ChildProcess process({"sh", "-c", "trap '' TERM; sleep 300 & echo $!; wait"});
    ASSERT_TRUE(process.started()) << process.spawn_error();
    child = process.pid();
    const auto line = process.read_line();
    ASSERT_TRUE(line);
    grandchild = std::stoi(*line);
    EXPECT_TRUE(alive(grandchild));
  }
  EXPECT_FALSE(alive(child)) << "a child that ignores SIGTERM is killed";
  EXPECT_TRUE(gone_soon(grandchild)) << "what the child forked goes with it";
}

TEST(ChildProcess, MissingProgramsAreFailuresThatSayWhy) {
  const auto missing = have_program("oxbrow-no-such-peer");
  EXPECT_FALSE(missing);
  EXPECT_EQ(std::string(missing.message()),
            "oxbrow-no-such-peer is required for this test and is not installed (scripts/deps.sh installs it)");
  EXPECT_TRUE(have_program("sh"));

  ChildProcess process({"oxbrow-no-such-peer"});
  EXPECT_FALSE(process.started());
  EXPECT_EQ(process.spawn_error(), "oxbrow-no-such-peer is not installed");
  const Peer peer = start_on_port_zero({"oxbrow-no-such-peer", "-p", "0"});
  EXPECT_FALSE(peer);
  EXPECT_EQ(peer.error, std::string(missing.message()));
}

TEST(Peers, PortZeroPeersAreFoundOnTheSocketTheyBound) {
  ASSERT_TRUE(have_program("socat"));
  // A listening socket of the test that is not close-on-exec (as Asio's are not) stays the test's.
  const int inherited = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof any;
  ASSERT_EQ(::bind(inherited, reinterpret_cast<sockaddr*>(&any), len), 0);
  ASSERT_EQ(::listen(inherited, 1), 0);
  ::getsockname(inherited, reinterpret_cast<sockaddr*>(&any), &len);

  Peer peer = start_on_port_zero({"socat", "TCP-LISTEN:0,bind=127.0.0.1,fork,reuseaddr", "EXEC:cat"});
  ASSERT_TRUE(peer) << peer.error;
  EXPECT_EQ(listening_ports(peer.process->pid()), std::vector<uint16_t>{peer.port});
  EXPECT_NE(peer.port, ntohs(any.sin_port));
  ::close(inherited);
  EXPECT_EQ(round_trip(connect_loopback(peer.port), "through socat"), "through socat");

  const Peer silent = start_on_port_zero({"sh", "-c", "exit 7"});
  EXPECT_FALSE(silent);
  EXPECT_EQ(silent.error, "sh exited with status 7 before listening");
}

TEST(Peers, RetryPeersMoveOnWhenTheirPortIsTaken) {
  ASSERT_TRUE(have_program("socat"));
  std::vector<uint16_t> tried;
  // The first candidate behaves as a peer whose port was taken: it exits without listening.
  Peer peer = start_with_retry([&](uint16_t port) {
    tried.push_back(port);
    if (tried.size() == 1) return std::vector<std::string>{"sh", "-c", "echo 'Address already in use' >&2; exit 1"};
    return std::vector<std::string>{"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr",
                                    "EXEC:cat"};
  });
  ASSERT_TRUE(peer) << peer.error;
  ASSERT_GE(tried.size(), 2u);
  EXPECT_EQ(peer.port, tried.back());
  EXPECT_EQ(round_trip(connect_loopback(peer.port), "retried"), "retried");
}

TEST(Loopback, EchoOnBothFamiliesAndAPortThatRefuses) {
  for (const Family family : {Family::V4, Family::V6}) {
    LoopbackServer server(echo, family);
    EXPECT_NE(server.port(), 0);
    EXPECT_EQ(round_trip(connect_loopback(server.port(), family), "ping"), "ping") << loopback_address(family);
    EXPECT_EQ(round_trip(connect_loopback(server.port(), family), "again"), "again") << loopback_address(family);
  }
  const ClosedPort closed;
  for (const Family family : {Family::V4, Family::V6}) {
    EXPECT_EQ(connect_loopback(closed.port(), family), -1);
    EXPECT_EQ(errno, ECONNREFUSED) << loopback_address(family);
  }
}

}  // namespace
}  // namespace oxbrow::test_support
