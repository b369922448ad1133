// The reverse server's limits on loopback: at most 256 control connections held, from accept
// until paired or dropped, and external clients waiting for one admitted one at a time under
// the pending limit.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "harness.hpp"
#include "protocol/reverse/server.hpp"
#include "protocol/reverse/telemetry.hpp"

namespace oxbrow::protocol::reverse {
namespace {

using namespace std::chrono_literals;
using namespace harness;

// A control connection that has sent its credentials and been acknowledged, ready in the pool.
int ready_control_connection(unsigned short port) {
  const int fd = connect_patiently(port);
  EXPECT_TRUE(send_text(fd, "user:secret\n"));
  EXPECT_EQ(receive_text(fd, 1), std::string(1, '\x01'));
  return fd;
}

// The external client and the control connection carry each other's bytes.
void expect_relayed(int external, int control) {
  EXPECT_TRUE(send_text(external, "ping"));
  EXPECT_EQ(receive_text(control, 4), "ping");
  EXPECT_TRUE(send_text(control, "pong"));
  EXPECT_EQ(receive_text(external, 4), "pong");
}

void close_all(const std::vector<int>& fds) {
  for (const int fd : fds) ::close(fd);
}

// Connections still authenticating count as much as those waiting in the pool; one that fails
// or is paired makes room for the next.
TEST(ReverseServerLimits, HoldsAtMost256ControlConnections) {
  core::log::ScopedCapture capture;
  auto telemetry = std::make_shared<TunnelTelemetry>();
  Running<ReverseServer> running(server_settings(), core::steady_clock(),
                                 [&](ReverseServer& server) { server.set_telemetry(telemetry); });
  ReverseServerStats& stats = *running.server().stats();
  const std::uint32_t max = 256;
  ASSERT_EQ(server_settings().max_control_connections, max);

  std::vector<int> ready, silent;
  for (std::uint32_t i = 0; i < max / 2; ++i) ready.push_back(ready_control_connection(running.control_port()));
  for (std::uint32_t i = 0; i < max / 2; ++i) silent.push_back(connect_patiently(running.control_port()));
  ASSERT_TRUE(eventually([&] { return stats.active_control == max; }));

  const int refused = connect_patiently(running.control_port());
  EXPECT_TRUE(closed_by_peer(refused)) << "closed at once, nothing written";
  ::close(refused);
  const auto warnings = capture.with_message("rejecting control connection: max reached");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("max"), "256");
  EXPECT_EQ(stats.active_control, max);
  EXPECT_EQ(telemetry->rejected_total, 1u);
  EXPECT_EQ(*telemetry->last_error.lock(), "max_control_connections");

  // A connection that ends before its credentials (a failed authentication) leaves room for one
  // more.
  ::close(silent.back());
  silent.pop_back();
  ASSERT_TRUE(eventually([&] { return stats.active_control == max - 1; }));
  EXPECT_EQ(telemetry->auth_failures_total, 1u);
  EXPECT_EQ(telemetry->rejected_total, 2u);
  ready.push_back(ready_control_connection(running.control_port()));
  EXPECT_EQ(stats.active_control, max);

  // So does one taken by an external client: the oldest ready one carries it.
  const int external = connect_patiently(running.external_port());
  expect_relayed(external, ready.front());
  EXPECT_EQ(stats.active_control, max - 1);
  ready.push_back(ready_control_connection(running.control_port()));
  EXPECT_EQ(stats.active_control, max);
  EXPECT_EQ(capture.with_message("rejecting control connection: max reached").size(), 1u);
  EXPECT_EQ(telemetry->rejected_total, 2u);

  ::close(external);
  close_all(ready);
  close_all(silent);
}

// While one external client waits for a control connection no other is accepted, so at most one
// is ever pending; the next is accepted once the first has its connection.
TEST(ReverseServerLimits, AdmitsOneWaitingExternalClientAtATime) {
  Running<ReverseServer> running(server_settings());
  ReverseServerStats& stats = *running.server().stats();
  const int first = connect_patiently(running.external_port());
  const int second = connect_patiently(running.external_port());
  ASSERT_TRUE(eventually([&] { return stats.pending_external == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stats.pending_external, 1u);
  EXPECT_EQ(stats.active_streams, 1u) << "the second client was accepted while the first waited";

  const int first_control = ready_control_connection(running.control_port());
  expect_relayed(first, first_control);
  ASSERT_TRUE(eventually([&] { return stats.active_streams == 2; }));
  EXPECT_EQ(stats.pending_external, 1u);
  const int second_control = ready_control_connection(running.control_port());
  expect_relayed(second, second_control);
  EXPECT_EQ(stats.pending_external, 0u);
  EXPECT_EQ(stats.active_streams, 2u);
  EXPECT_EQ(stats.active_control, 0u);
  EXPECT_EQ(stats.dropped_pending_limit, 0u);
  close_all({first, second, first_control, second_control});
}

// A refusal for the pending limit closes the client without a byte, counts it and gives back
// its place under the stream limit.
TEST(ReverseServerLimits, RefusesAnExternalClientOverThePendingLimit) {
  core::log::ScopedCapture capture;
  auto limited = server_settings();
  limited.max_pending_external = 0;
  Running<ReverseServer> running(std::move(limited));
  ReverseServerStats& stats = *running.server().stats();
  const int external = connect_patiently(running.external_port());
  EXPECT_TRUE(closed_by_peer(external));
  ::close(external);
  ASSERT_TRUE(eventually([&] { return stats.dropped_pending_limit == 1; }));
  const auto warnings = capture.with_message("dropping external client: max_pending_external reached");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("pending"), "0");
  EXPECT_EQ(warnings[0].field("max"), "0");
  EXPECT_EQ(stats.active_streams, 0u);
  EXPECT_EQ(stats.pending_external, 0u);
  EXPECT_EQ(stats.dropped_stream_limit, 0u);
}

}  // namespace
}  // namespace oxbrow::protocol::reverse
