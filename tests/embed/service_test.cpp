#include <atomic>
#include <chrono>
#include <vector>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "embed/embed.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

namespace oxbrow::embed {
namespace {

using namespace std::chrono_literals;

std::string service_toml(const std::string& bind = "127.0.0.1:0", const std::string& extra = "") {
  return "version = 1\n[process]\nshutdown_grace = \"2s\"\n[[listeners]]\nname = \"a\"\nbind = \"" + bind +
         "\"\nprotocols = [\"http\", \"socks5\"]\n" + extra;
}

TEST(EmbeddedService, StartsReportsProxiesReloadsAndShutsDown) {
  ASSERT_TRUE(test_support::have_program("curl"));
  core::log::ScopedCapture capture;
  auto config = ServiceConfig::from_toml(service_toml());
  ASSERT_TRUE(config) << config.error().to_string();
  auto handle = EmbeddedService::start(std::move(*config));
  ASSERT_TRUE(handle) << handle.error().to_string();

  const auto status = handle->status();
  EXPECT_TRUE(status.readiness);
  EXPECT_EQ(status.generation, 0u);
  EXPECT_EQ(status.listener_count, 1u);
  EXPECT_EQ(status.upstream_count, 0u);
  ASSERT_EQ(status.listeners.size(), 1u);
  EXPECT_EQ(status.listeners[0].name, "a");
  EXPECT_EQ(status.listeners[0].bind, "127.0.0.1:0");
  EXPECT_EQ(status.listeners[0].protocols, (std::vector<std::string>{"http", "socks5"}));
  EXPECT_FALSE(status.listeners[0].udp_enabled);
  const uint16_t port = status.listeners[0].local_addr.port();
  EXPECT_NE(port, 0) << "the bound port, not the configured 0";

  const auto bound = handle->bound_addresses();
  ASSERT_EQ(bound.listeners.size(), 1u);
  EXPECT_EQ(bound.listeners[0].first, "a");
  EXPECT_EQ(bound.listeners[0].second.port(), port);
  EXPECT_FALSE(bound.admin);

  test_support::LoopbackServer target(test_support::hello);
  const auto curl = test_support::run_program({"curl", "-s", "--max-time", "10", "--socks5",
                                               "127.0.0.1:" + std::to_string(port),
                                               "http://127.0.0.1:" + std::to_string(target.port()) + "/"});
  EXPECT_EQ(curl.out, "hello");

  auto same = handle->reload_toml(service_toml());
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(same->generation, 1u);
  EXPECT_EQ(same->upstreams, 0u);

  auto invalid = handle->reload_toml("version = = 1");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), EmbedError::Kind::Reload);
  EXPECT_EQ(invalid.error().to_string().rfind("reload error: ", 0), 0u);

  auto moved = handle->reload_toml(service_toml("127.0.0.1:1"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string(),
            "reload error: listener bind address changed for 'a': '127.0.0.1:0' -> '127.0.0.1:1'; restart required");
  EXPECT_EQ(handle->status().generation, 1u) << "refused reloads leave the generation";
  const std::string metrics = handle->metrics_text();
  const auto sample = metrics.find("\noxbrow_reload_failures_total");
  ASSERT_NE(sample, std::string::npos) << metrics;
  const std::string line = metrics.substr(sample + 1, metrics.find('\n', sample + 1) - sample - 1);
  EXPECT_EQ(line.substr(line.rfind(' ') + 1), "2") << line;

  // curl's connection may still be counted a moment after curl exits: once it is gone, the count
  // shows the held one, which the drain must then wait for.
  const auto active_becomes = [&](uint64_t n) {
    for (int i = 0; i < 200 && handle->status().active_connections != n; ++i) std::this_thread::sleep_for(5ms);
    return handle->status().active_connections == n;
  };
  ASSERT_TRUE(active_becomes(0));
  const int held = test_support::connect_loopback(port);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(active_becomes(1));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(handle->shutdown());
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(held);
  EXPECT_GE(took, 1500ms) << "the drain waits for the grace";
  EXPECT_LT(took, 8s);
  EXPECT_EQ(capture.with_message("draining active connections").size(), 1u);
  EXPECT_EQ(capture.with_message("oxbrow stopped").size(), 1u);
}

// A method the protocol refuses would refuse every connection: the document is refused instead,
// also as a reload, where it is not a change that a restart would make work.
TEST(EmbeddedService, UnsupportedShadowsocksMethodsAreRefusedWhenTheDocumentLoads) {
  const auto shadowsocks = [](const std::string& method) {
    return "version = 1\n[[listeners]]\nname = \"a\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"shadowsocks\"]\n"
           "[listeners.shadowsocks]\nmethod = \"" + method + "\"\npassword = \"pw\"\n";
  };
  const std::string refusal =
      "configuration error at listeners[0].shadowsocks.method: legacy stream cipher 'rc4' is not supported; use an "
      "AEAD method (aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305)";
  auto refused = ServiceConfig::from_toml(shadowsocks("rc4"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find(refusal), std::string::npos) << refused.error().to_string();

  auto config = ServiceConfig::from_toml(shadowsocks("aes-256-gcm"));
  ASSERT_TRUE(config) << config.error().to_string();
  auto handle = EmbeddedService::start(std::move(*config));
  ASSERT_TRUE(handle) << handle.error().to_string();
  auto reload = handle->reload_toml(shadowsocks("rc4"));
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error().to_string(), "reload error: " + refusal);
  EXPECT_TRUE(handle->shutdown());
}

TEST(EmbeddedService, StartFailureReturnsItsOwnErrorAtOnce) {
  auto first = EmbeddedService::start(*ServiceConfig::from_toml(service_toml()));
  ASSERT_TRUE(first) << first.error().to_string();
  const std::string taken = "127.0.0.1:" + std::to_string(first->bound_addresses().listeners[0].second.port());

  const auto start = std::chrono::steady_clock::now();
  auto second = EmbeddedService::start(*ServiceConfig::from_toml(service_toml(taken)));
  ASSERT_FALSE(second);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "not the 30 s readiness timeout";
  EXPECT_EQ(second.error().kind(), EmbedError::Kind::Startup);
  EXPECT_EQ(second.error().to_string(),
            "startup error: listener bind error on " + taken + ": Address already in use (os error 98)");
}

// A bind that is not a socket address loads, and the start refuses it before anything is bound.
TEST(EmbeddedService, BindsThatAreNoSocketAddressFailTheStart) {
  for (const std::string bind : {"localhost:1080", "proxy.example:1080", "127.0.0.1:70000", "127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(bind);
    auto config = ServiceConfig::from_toml(service_toml(bind));
    ASSERT_TRUE(config) << config.error().to_string();
    auto handle = EmbeddedService::start(std::move(*config));
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().kind(), EmbedError::Kind::Startup);
    EXPECT_EQ(handle.error().to_string(),
              "startup error: listener bind error on " + bind + ": invalid socket address syntax");
  }
}

TEST(EmbeddedService, LogsSecurityWarningsAndNamesItsThread) {
  core::log::ScopedCapture capture;
  const std::string rule = "[[rules]]\nid = \"r\"\ndirect = true\n[rules.match]\nprotocol = \"httponly\"\n";
  auto config = ServiceConfig::from_toml(service_toml("127.0.0.1:0", rule));
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->warnings().size(), 1u);
  auto handle = EmbeddedService::start(std::move(*config));
  ASSERT_TRUE(handle) << handle.error().to_string();
  const auto warned = [&] {
    std::size_t n = 0;
    for (const auto& e : capture.events()) {
      if (e.level == core::log::Level::warn && e.message.find("'httponly' is a vexo compatibility alias") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_EQ(warned(), 1u) << "warnings are logged when the service starts";
  ASSERT_TRUE(handle->reload_toml(service_toml("127.0.0.1:0", rule)));
  EXPECT_EQ(warned(), 2u) << "and on each reload";

  std::string names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    names += std::string(std::istreambuf_iterator<char>(comm), {});
  }
  EXPECT_NE(names.find("oxbrow-embed-ru\n"), std::string::npos) << names;
  EXPECT_NE(names.find("oxbrow-supervis\n"), std::string::npos) << names;
}

TEST(EmbeddedService, ConcurrentReloadsWaitForEachOther) {
  auto handle = EmbeddedService::start(*ServiceConfig::from_toml(service_toml()));
  ASSERT_TRUE(handle);
  std::atomic<int> applied{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (handle->reload_toml(service_toml())) ++applied;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(applied.load(), 4);
  EXPECT_EQ(handle->status().generation, 4u);
}

TEST(EmbeddedService, ReleasingTheHandleStopsTheService) {
  uint16_t port = 0;
  {
    auto handle = EmbeddedService::start(*ServiceConfig::from_toml(service_toml()));
    ASSERT_TRUE(handle);
    port = handle->bound_addresses().listeners[0].second.port();
  }
  EXPECT_LT(test_support::connect_loopback(port), 0) << "the listener is closed once the handle is gone";
}

// Health probes run on the service's runtime; shutting down must not reach them after it is gone.
TEST(EmbeddedService, ServiceWithAHealthCheckedUpstreamShutsDownCleanly) {
  test_support::LoopbackServer probed([](int) {});
  const std::string upstream = "[[upstreams]]\nid = \"u\"\nuri = \"socks5://127.0.0.1:" + std::to_string(probed.port()) +
                               "\"\n[upstreams.health]\ninterval = \"20ms\"\n";
  auto config = ServiceConfig::from_toml(service_toml("127.0.0.1:0", upstream));
  ASSERT_TRUE(config) << config.error().to_string();
  auto handle = EmbeddedService::start(std::move(*config));
  ASSERT_TRUE(handle) << handle.error().to_string();
  EXPECT_EQ(handle->status().upstream_count, 1u);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(handle->reload_toml(service_toml("127.0.0.1:0", upstream)));
  EXPECT_TRUE(handle->shutdown());
}

TEST(EmbeddedService, AdminBindFailureIsAStartupError) {
  const test_support::LoopbackServer taken(test_support::echo);
  auto config = ServiceConfig::from_toml(service_toml("127.0.0.1:0", "[admin]\nbind = \"" + taken.address() + "\"\n"));
  ASSERT_TRUE(config) << config.error().to_string();
  auto handle = EmbeddedService::start(std::move(*config));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind(), EmbedError::Kind::Startup);
  EXPECT_EQ(handle.error().to_string().rfind("startup error: admin bind error on " + taken.address() +
                                                ": bind error: ",
                                            0),
            0u)
      << handle.error().to_string();
}

}  // namespace
}  // namespace oxbrow::embed
