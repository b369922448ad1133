/*
 * Runs a service whose listener speaks TLS and checks it from outside with curl and with bare TCP
 * clients, then checks the snapshots that hold the TLS configurations. Each test takes fresh
 * certificate material from self_signed() and puts it in the first listener's spec before the
 * service or snapshot is built. The timeout test moves a manual clock by hand, so the handshake
 * bound is exact, while short real sleeps only wait for other threads to catch up. Log capture
 * starts before the service so that no event is missed.
 */
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "runtime/snapshot.hpp"
#include "support/configs.hpp"
#include "support/service.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace oxbrow::runtime {
namespace {

using namespace oxbrow::runtime::testing;
using namespace std::chrono_literals;

// Gives an empty string when the file cannot be opened, so a failed openssl run shows up as empty
// PEM text and not as an exception.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A self-signed certificate for 127.0.0.1, made with the openssl command.
config::ListenerTlsSpec self_signed() {
  // CTest runs each test in a process of its own, in parallel: the files are the process's own.
  const test_support::TempDir files;
  // The returned spec carries the PEM texts themselves, so the directory is not needed after the
  // return.
  const std::string dir = files.path().string() + "/";
  const auto made = test_support::run_program(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir + "listener_key.pem", "-out",
       dir + "listener_cert.pem"});
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
  // result does not allow.
  EXPECT_EQ(made.code, 0) << "openssl could not make a test certificate: " << made.err;
  return config::ListenerTlsSpec{slurp(dir + "listener_cert.pem"), core::SecretString(slurp(dir + "listener_key.pem")), {}};
}

TEST(ListenerTls, CurlReachesTheTargetThroughATlsListener) {
  ASSERT_TRUE(test_support::have_program("curl"));
  ASSERT_TRUE(test_support::have_program("openssl"));
  test_support::LoopbackServer target(test_support::hello);
  auto config = one_listener();
  config.listeners[0].tls = self_signed();
  RunningService service(config);
  ASSERT_TRUE(service.wait_ready()) << service.prepare_error;
  // With -p curl opens a CONNECT tunnel even for a plain http URL, and --proxy-insecure accepts
  // the self-signed certificate of the proxy.
  const std::string out =
      test_support::run_program({"curl", "-s", "--max-time", "10", "--proxy-insecure", "-p", "-x",
                                 "https://127.0.0.1:" + std::to_string(service.port()),
                                 "http://127.0.0.1:" + std::to_string(target.port()) + "/"})
          .out;
  EXPECT_EQ(out, "hello");
}

TEST(ListenerTls, SilentClientIsCutAtTheHandshakeTimeout) {
  ASSERT_TRUE(test_support::have_program("openssl"));
  core::log::ScopedCapture capture;
  auto config = one_listener();
  config.listeners[0].tls = self_signed();
  config.timeouts.handshake = config::Duration{1, 0};
  auto clock = std::make_shared<core::ManualClock>();
  Seams seams;
  seams.clock = clock;
  RunningService service(config, seams);
  ASSERT_TRUE(service.wait_ready());
  Client silent(service.port());
  ASSERT_TRUE(silent.connected());
  // Up to 400 x 5 ms = 2 s of real time for the service to start its timed wait; advancing the
  // clock before that would not count towards the bound.
  for (int i = 0; i < 400 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(clock->sleepers(), 1u) << "the handshake bound is armed on the service's clock";
  clock->advance(999ms);
  // An empty string means nothing arrived but the connection is open; nullopt means it was closed.
  // 999 ms is one short of the 1 s bound, and the next advance reaches it exactly.
  EXPECT_EQ(silent.receive(100ms), std::string()) << "still open before the timeout";
  clock->advance(1ms);
  EXPECT_EQ(silent.receive(5s), std::nullopt);
  // The client can see the close before the service has lowered its count, so the count is polled
  // for up to 1 s.
  for (int i = 0; i < 200 && service.state->active_connections.load() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(service.state->active_connections.load(), 0u);
  EXPECT_EQ(capture.with_message("TLS accept failed: handshake timed out").size(), 1u);
  EXPECT_TRUE(capture.with_message("connection completed").empty()) << "a failed TLS step writes no completion";
}

TEST(ListenerTls, UnusableKeyClosesEveryConnectionWithAnError) {
  ASSERT_TRUE(test_support::have_program("openssl"));
  core::log::ScopedCapture capture;
  auto config = one_listener();
  config.listeners[0].tls = self_signed();
  // The certificate stays valid and only the key is spoilt; the service still becomes ready and
  // accepts TCP, and the failure appears per connection.
  config.listeners[0].tls->key_pem = core::SecretString("not a key");
  RunningService service(config);
  ASSERT_TRUE(service.wait_ready());
  Client client(service.port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.receive(3s), std::nullopt);
  auto errors = capture.events();
  std::size_t config_errors = 0;
  for (const auto& e : errors) {
    // rfind with position 0 matches only at the start, so this is a prefix test.
    if (e.message.rfind("TLS config error: ", 0) == 0) {
      ++config_errors;
      EXPECT_EQ(e.level, core::log::Level::error);
      EXPECT_TRUE(e.field("peer").has_value());
    }
  }
  EXPECT_EQ(config_errors, 1u);
}

// Parsing the certificate and key is the costly part: it happens when a snapshot is built, and a
// snapshot whose listener kept its material keeps the configuration.
TEST(ListenerTls, ConfigurationIsBuiltOncePerSnapshotAndAgainForNewMaterial) {
  ASSERT_TRUE(test_support::have_program("openssl"));
  config::CompiledConfig config;
  config.listeners = {listener("tls"), listener("plain")};
  config.listeners[0].tls = self_signed();
  auto first = RuntimeSnapshot::build(config, nullptr);
  ASSERT_TRUE(first);
  // The entries run parallel to config.listeners. There are two levels to test: a null entry means
  // no TLS, while a non-null entry holds a result that may itself be an error.
  ASSERT_EQ((*first)->listener_tls.size(), 2u);
  ASSERT_TRUE((*first)->listener_tls[0]);
  EXPECT_TRUE(*(*first)->listener_tls[0]) << (*first)->listener_tls[0]->error().to_string();
  EXPECT_FALSE((*first)->listener_tls[1]) << "no configuration for a listener without TLS";

  auto same = RuntimeSnapshot::build(config, first->get());
  ASSERT_TRUE(same);
  // Compares the pointers: the unchanged listener shares the very same entry, not an equal copy.
  EXPECT_EQ((*same)->listener_tls[0], (*first)->listener_tls[0]);

  config.listeners[0].tls = self_signed();
  auto renewed = RuntimeSnapshot::build(config, same->get());
  ASSERT_TRUE(renewed);
  ASSERT_TRUE((*renewed)->listener_tls[0] && *(*renewed)->listener_tls[0]);
  EXPECT_NE((*renewed)->listener_tls[0], (*same)->listener_tls[0]);
  // Looks through both the entry and its result, so a new entry wrapped around the old
  // configuration would fail here.
  EXPECT_NE(**(*renewed)->listener_tls[0], **(*same)->listener_tls[0]);

  config.listeners[0].tls->key_pem = core::SecretString("not a key");
  auto broken = RuntimeSnapshot::build(config, renewed->get());
  ASSERT_TRUE(broken) << "a listener's unusable key fails its connections, not the snapshot";
  EXPECT_FALSE(*(*broken)->listener_tls[0]);
}

}  // namespace
}  // namespace oxbrow::runtime
