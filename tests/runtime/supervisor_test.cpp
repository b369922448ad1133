#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/pipeline/load_error.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "runtime/signals.hpp"
#include "runtime/supervisor.hpp"
#include "support/configs.hpp"
#include "support/service.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

namespace oxbrow::runtime {
namespace {

using namespace oxbrow::runtime::testing;
using namespace std::chrono_literals;

std::string curl(std::vector<std::string> proxy_args, uint16_t target) {
  proxy_args.insert(proxy_args.begin(), {"curl", "-s", "--max-time", "10"});
  proxy_args.push_back("http://127.0.0.1:" + std::to_string(target) + "/");
  return test_support::run_program(proxy_args).out;
}

TEST(Supervisor, CurlProxiesThroughItsListener) {
  ASSERT_TRUE(test_support::have_program("curl"));
  core::log::ScopedCapture capture;
  test_support::LoopbackServer target(test_support::hello);
  RunningService service(one_listener());
  ASSERT_TRUE(service.wait_ready()) << service.prepare_error;
  const std::string proxy = "127.0.0.1:" + std::to_string(service.port());

  EXPECT_EQ(curl({"-p", "-x", "http://" + proxy}, target.port()), "hello");
  EXPECT_EQ(curl({"--socks5", proxy}, target.port()), "hello");

  EXPECT_EQ(capture.with_message("listening on " + proxy + " (a)").size(), 1u);
  service.stop();
  auto completed = capture.with_message("connection completed");
  std::size_t from_task = 0;
  for (const auto& event : completed) {
    if (event.target != "oxbrow_runtime::supervisor") continue;
    ++from_task;
    EXPECT_EQ(event.field("outcome"), "Completed");
    EXPECT_EQ(event.field("route"), "direct");
    EXPECT_TRUE(event.field("duration_ms").has_value());
    EXPECT_FALSE(event.in_span("conn")) << "the completion is written outside the span";
  }
  EXPECT_EQ(from_task, 2u);
  ASSERT_TRUE(service.result && *service.result);
  EXPECT_EQ(service.state->active_connections.load(), 0u);
  EXPECT_EQ(capture.with_message("oxbrow stopped").size(), 1u);
}

TEST(Supervisor, ConnectionLimitMakesTheNextClientWait) {
  auto config = one_listener();
  config.listeners[0].connection_limit = 1;
  RunningService service(config);
  ASSERT_TRUE(service.wait_ready());

  Client first(service.port());
  ASSERT_TRUE(first.connected());
  first.send(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(first.receive(2s), std::string("\x05\x00", 2));

  Client second(service.port());
  ASSERT_TRUE(second.connected()) << "the kernel completes the handshake in the listen queue";
  second.send(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(second.receive(400ms), std::string()) << "not accepted while the first holds the only permit";

  first.close();
  EXPECT_EQ(second.receive(3s), std::string("\x05\x00", 2));
}

TEST(Supervisor, BurstBeyondTheLimitIsServedInTurnsOfTheLimit) {
  constexpr std::size_t kLimit = 3;
  auto config = one_listener();
  config.listeners[0].connection_limit = kLimit;
  RunningService service(config);
  ASSERT_TRUE(service.wait_ready());

  // All queued at once, so one wake-up finds more clients than permits.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(service.port()));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->send(std::string("\x05\x01\x00", 3));
  }
  for (std::size_t first = 0; first < clients.size(); first += kLimit) {
    const std::size_t end = std::min(first + kLimit, clients.size());
    for (std::size_t i = first; i < end; ++i) {
      EXPECT_EQ(clients[i]->receive(3s), std::string("\x05\x00", 2)) << "client " << i;
    }
    if (end < clients.size()) {
      EXPECT_EQ(clients[end]->receive(300ms), std::string()) << "client " << end << " accepted beyond the limit";
    }
    for (std::size_t i = first; i < end; ++i) clients[i]->close();
  }
}

TEST(Supervisor, SilentClientIsCutAtTheHandshakeDeadline) {
  auto config = one_listener();
  config.timeouts.handshake = config::Duration{1, 0};
  auto clock = std::make_shared<core::ManualClock>();
  Seams seams;
  seams.clock = clock;
  RunningService service(config, seams);
  ASSERT_TRUE(service.wait_ready());
  Client silent(service.port());
  ASSERT_TRUE(silent.connected());
  for (int i = 0; i < 400 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(clock->sleepers(), 1u) << "the handshake deadline runs on the service's clock";
  clock->advance(999ms);
  EXPECT_EQ(silent.receive(100ms), std::string()) << "still open before the deadline";
  clock->advance(1ms);
  EXPECT_EQ(silent.receive(5s), std::nullopt) << "closed by the service";
}

// The threads of this process named as the service's workers are, with their kernel status.
std::map<std::string, std::string> worker_status() {
  std::map<std::string, std::string> workers;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "oxbrow-supervis") continue;
    std::ifstream status(task.path() / "status");
    workers[task.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(status), std::istreambuf_iterator<char>());
  }
  return workers;
}

std::string status_field(const std::string& status, const std::string& key) {
  const auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return {};
  const auto from = status.find_first_not_of(" \t", at + key.size() + 2);
  return status.substr(from, status.find('\n', from) - from);
}

// Whether both workers of the test service have named their threads and sleep (in their event
// loops' wait: they have nothing else to do), within five seconds.
bool workers_asleep() {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    const auto workers = worker_status();
    if (workers.size() == 2 && std::all_of(workers.begin(), workers.end(), [](const auto& w) {
          return status_field(w.second, "State").starts_with("S");
        }))
      return true;
    std::this_thread::yield();
  }
  return false;
}

// The workers whose voluntary switches moved since `then` (each went to sleep again after waking).
std::vector<std::string> woken_since(const std::map<std::string, std::string>& then) {
  std::vector<std::string> woken;
  for (const auto& [tid, status] : worker_status()) {
    const auto before = then.find(tid);
    if (before == then.end() ||
        status_field(status, "voluntary_ctxt_switches") != status_field(before->second, "voluntary_ctxt_switches")) {
      woken.push_back(tid);
    }
  }
  return woken;
}

// Whether, within five seconds, some worker has woken since `then` and every worker sleeps again.
bool worker_woke_and_sleeps(const std::map<std::string, std::string>& then) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (!woken_since(then).empty() && workers_asleep()) return true;
    std::this_thread::yield();
  }
  return false;
}

// An echo listener on the test service's two workers, the wake order timed on `clock`.
std::unique_ptr<RunningService> echo_service(const std::shared_ptr<core::ManualClock>& clock) {
  auto config = one_listener();
  config.listeners[0].protocols = {core::InboundProtocol::Echo};
  Seams seams;
  seams.wake_order_clock = clock;
  return std::make_unique<RunningService>(config, seams);
}

// How many of `clients` (each on an echo listener) each worker serves: the worker that wakes for
// a byte a client sends is the one its connection lives on.
std::map<std::string, int> clients_per_worker(const std::vector<std::unique_ptr<Client>>& clients) {
  std::map<std::string, int> served;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(workers_asleep()) << "client " << i;
    const auto before = worker_status();
    clients[i]->send("p");
    EXPECT_EQ(clients[i]->receive(5s), std::string("p")) << "client " << i;
    EXPECT_TRUE(workers_asleep()) << "client " << i;
    const auto woken = woken_since(before);
    EXPECT_EQ(woken.size(), 1u) << "client " << i;
    if (!woken.empty()) ++served[woken.front()];
  }
  return served;
}

// Connections made one at a time on the shared listening socket, none left open when the next
// comes, wake the first idle worker in the kernel's fixed order each time, so one worker, its CPU
// awake and its caches warm, serves them all while the other sleeps on: a connection closed
// before its worker looks at the wake order moves nothing. (Moving the worker that accepted to
// the back woke a cold one for every connection, which one client felt as tens of microseconds
// each.)
TEST(Supervisor, ConnectionsOneAtATimeAreServedByOneWorker) {
  auto clock = std::make_shared<core::ManualClock>();
  auto service = echo_service(clock);
  ASSERT_TRUE(service->wait_ready()) << service->prepare_error;
  ASSERT_TRUE(workers_asleep());
  const auto before = worker_status();
  ASSERT_EQ(before.size(), 2u) << "the test service runs two workers";
  for (int n = 0; n < 6; ++n) {
    ASSERT_TRUE(workers_asleep()) << "connection " << n;
    Client client(service->port());
    ASSERT_TRUE(client.connected());
    client.send("x");
    EXPECT_EQ(client.receive(5s), std::string("x"));
    client.close();
    for (int i = 0; i < 1000 && service->state->active_connections.load() != 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(service->state->active_connections.load(), 0u) << "connection " << n;
    ASSERT_TRUE(workers_asleep()) << "connection " << n;
    const auto closed = worker_status();
    clock->advance(1s);
    ASSERT_TRUE(worker_woke_and_sleeps(closed)) << "connection " << n << ": its worker looks at the wake order";
  }
  ASSERT_TRUE(workers_asleep());
  EXPECT_EQ(woken_since(before).size(), 1u) << "workers woken by six connections made one at a time";
}

// Connections that stay, opened one at a time on an idle service, are spread over the workers by
// the connections each holds: the first idle worker in the kernel's order takes the next one
// until it holds more than another worker and its connections have stayed, then it gives way.
// (Before, the first worker took them all, and tunnels opened in a row and then used shared one
// worker for their whole life.)
TEST(Supervisor, ConnectionsThatStayAreSpreadOverTheWorkersByTheirLoad) {
  auto clock = std::make_shared<core::ManualClock>();
  auto service = echo_service(clock);
  ASSERT_TRUE(service->wait_ready()) << service->prepare_error;
  std::vector<std::unique_ptr<Client>> clients;
  for (int n = 0; n < 6; ++n) {
    ASSERT_TRUE(workers_asleep()) << "connection " << n;
    clients.push_back(std::make_unique<Client>(service->port()));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->send("x");
    ASSERT_EQ(clients.back()->receive(5s), std::string("x")) << "connection " << n;
    // The connections have stayed. A byte echoed on each afterwards runs after whatever the
    // time's passing gave its worker to do.
    clock->advance(1s);
    for (auto& client : clients) {
      client->send("y");
      ASSERT_EQ(client->receive(5s), std::string("y")) << "connection " << n;
    }
  }
  const auto served = clients_per_worker(clients);
  ASSERT_EQ(served.size(), 2u) << "both workers serve connections";
  for (const auto& [tid, count] : served) EXPECT_EQ(count, 3) << "worker " << tid;
}

TEST(Supervisor, BindConflictsFailTheStartUnlessReusePortIsSet) {
  test_support::LoopbackServer occupied(test_support::hello);  // any bound port
  auto taken = one_listener("127.0.0.1:" + std::to_string(occupied.port()));
  RunningService failing(taken);
  EXPECT_FALSE(failing.wait_ready());
  failing.join();
  ASSERT_TRUE(failing.result.has_value());
  ASSERT_FALSE(*failing.result);
  EXPECT_EQ(failing.result->error().to_string(),
            "listener bind error on 127.0.0.1:" + std::to_string(occupied.port()) +
                ": Address already in use (os error 98)");

  auto probe = one_listener();
  RunningService first(probe);
  ASSERT_TRUE(first.wait_ready());
  const std::string bind = "127.0.0.1:" + std::to_string(first.port());
  first.stop();

  config::CompiledConfig shared;
  shared.listeners = {listener("x", bind), listener("y", bind)};
  shared.listeners[0].reuse_port = true;
  shared.listeners[1].reuse_port = true;
  RunningService both(shared);
  ASSERT_TRUE(both.wait_ready());
  EXPECT_EQ(both.port(0), both.port(1));
}

TEST(Supervisor, StopDrainsThenForcesAfterTheGrace) {
  core::log::ScopedCapture capture;
  auto config = one_listener();
  config.process.shutdown_grace = config::Duration{2, 0};
  config.timeouts.handshake = config::Duration{60, 0};
  config.listeners[0].connection_limit = 1;
  RunningService service(config);
  ASSERT_TRUE(service.wait_ready());
  Client open_connection(service.port());
  ASSERT_TRUE(open_connection.connected());
  for (int i = 0; i < 200 && service.state->active_connections.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(service.state->active_connections.load(), 1u);

  service.stop();
  const auto events = capture.events();
  auto find = [&](std::string_view message) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].message == message) return i;
    }
    return events.size();
  };
  const std::size_t draining = find("draining active connections");
  const std::size_t forced = find("drain timeout reached, forcing shutdown");
  ASSERT_LT(draining, events.size());
  ASSERT_LT(forced, events.size());
  EXPECT_LT(draining, forced);
  EXPECT_EQ(events[draining].target, "oxbrow_runtime::supervisor::shutdown");
  EXPECT_EQ(events[forced].field("active"), "1");
  EXPECT_EQ(find("all connections drained"), events.size());
  EXPECT_EQ(open_connection.receive(1s), std::nullopt) << "the forced connection is closed";
  std::size_t cancelled = 0;
  for (const auto& e : capture.with_message("connection completed")) {
    if (e.target != "oxbrow_runtime::supervisor") continue;
    ++cancelled;
    EXPECT_EQ(e.field("outcome"), "Cancelled");
    EXPECT_EQ(e.field("route"), "");
    EXPECT_EQ(e.field("bytes_upstream"), "0");
  }
  EXPECT_EQ(cancelled, 1u);
  EXPECT_EQ(service.state->active_connections.load(), 0u);
  EXPECT_FALSE(service.state->ready.load());
}

// The drain waits on the service's clock: a connection is forced when the grace has passed on
// that clock, however long the wall clock took.
TEST(Supervisor, DrainGraceRunsOnTheServiceClock) {
  core::log::ScopedCapture capture;
  auto clock = std::make_shared<core::ManualClock>();
  auto config = one_listener();
  config.process.shutdown_grace = config::Duration{30, 0};
  config.timeouts.handshake = config::Duration{3600, 0};
  Seams seams;
  seams.clock = clock;
  RunningService service(config, seams);
  ASSERT_TRUE(service.wait_ready());
  Client open_connection(service.port());
  ASSERT_TRUE(open_connection.connected());
  for (int i = 0; i < 200 && service.state->active_connections.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(service.state->active_connections.load(), 1u);

  std::thread stopper([&] { service.stop(); });
  const auto logged = [&](std::string_view message) {
    for (int i = 0; i < 400 && capture.with_message(message).empty(); ++i) std::this_thread::sleep_for(5ms);
    return !capture.with_message(message).empty();
  };
  ASSERT_TRUE(logged("draining active connections"));
  clock->advance(std::chrono::seconds(29));
  EXPECT_EQ(open_connection.receive(100ms), std::string()) << "still inside the grace";
  EXPECT_TRUE(capture.with_message("drain timeout reached, forcing shutdown").empty());
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(logged("drain timeout reached, forcing shutdown"));
  stopper.join();
  EXPECT_EQ(open_connection.receive(1s), std::nullopt) << "the forced connection is closed";
  EXPECT_EQ(service.state->active_connections.load(), 0u);
}

TEST(Supervisor, StopWithoutConnectionsDrainsAtOnce) {
  core::log::ScopedCapture capture;
  auto config = one_listener();
  config.process.shutdown_grace = config::Duration{30, 0};
  RunningService service(config);
  ASSERT_TRUE(service.wait_ready());
  const auto start = std::chrono::steady_clock::now();
  service.stop();
  // Far below the grace, and far above a stop delayed by a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(capture.with_message("shutdown requested via cancel token").size(), 1u);
  EXPECT_EQ(capture.with_message("all connections drained").size(), 1u);
}

TEST(Supervisor, HangUpReloadsTheFileAndTerminationStops) {
  core::log::ScopedCapture capture;
  const std::string path = ::testing::TempDir() + "runtime_hangup.toml";
  std::ofstream(path) << "same";
  Seams seams;
  seams.loader = [](std::string_view text) -> core::Result<LoadedConfig, std::string> {
    if (text == "bad") return core::unexpected(std::string("failed to parse TOML: oops"));
    LoadedConfig loaded{one_listener(text == "moved" ? "127.0.0.1:1" : "127.0.0.1:0"), {}};
    loaded.warnings.push_back({"listeners[0]", "reviewed"});
    return loaded;
  };
  RunningService service(one_listener(), seams, path);
  ASSERT_TRUE(service.wait_ready());
  EXPECT_TRUE(signal_handler_installed(SIGHUP));

  const auto wait_for = [&](std::string_view message, std::size_t count) {
    for (int i = 0; i < 400 && capture.with_message(message).size() < count; ++i) std::this_thread::sleep_for(5ms);
    return capture.with_message(message).size() >= count;
  };
  ::raise(SIGHUP);
  ASSERT_TRUE(wait_for("config reloaded successfully", 1));
  EXPECT_EQ(capture.with_message("config reloaded successfully")[0].field("generation"), "1");
  EXPECT_EQ(capture.with_message("configuration warning at listeners[0]: reviewed").size(), 1u);

  std::ofstream(path) << "moved";
  ::raise(SIGHUP);
  ASSERT_TRUE(wait_for("reload rejected: listener bind address changed for 'a': '127.0.0.1:0' -> '127.0.0.1:1'; "
                       "restart required",
                       1));
  std::ofstream(path) << "bad";
  ::raise(SIGHUP);
  ASSERT_TRUE(wait_for("reload failed (config load): failed to parse TOML: oops", 1));
  EXPECT_EQ(service.state->current_snapshot()->generation, 1u);
  // A reload reads the file with the configuration size bound.
  std::ofstream(path) << std::string(config::MAX_CONFIG_FILE_BYTES + 1, 'a');
  ::raise(SIGHUP);
  ASSERT_TRUE(wait_for("reload failed (config load): failed to read config file: config file exceeds maximum size of "
                       "1048576 bytes",
                       1));
  EXPECT_EQ(service.state->current_snapshot()->generation, 1u);

  ::raise(SIGTERM);
  service.join();
  EXPECT_EQ(capture.with_message("shutdown signal received").size(), 1u);
  EXPECT_TRUE(service.shutdown.is_cancelled());
  EXPECT_FALSE(signal_handler_installed(SIGTERM)) << "the host's handlers are back once the service ended";
  EXPECT_FALSE(signal_handler_installed(SIGHUP));
  EXPECT_FALSE(signal_handler_installed(SIGINT));
}

TEST(Supervisor, InterruptStopsTheService) {
  core::log::ScopedCapture capture;
  RunningService service(one_listener());
  ASSERT_TRUE(service.wait_ready());
  ::raise(SIGINT);
  service.join();
  ASSERT_TRUE(service.result && *service.result);
  EXPECT_EQ(capture.with_message("shutdown signal received").size(), 1u);
  EXPECT_FALSE(signal_handler_installed(SIGINT));
}

// Leaves `state` poisoned, as a holder that failed inside it does.
template <class T>
void poison(core::PoisonMutex<T>& state) {
  try {
    auto guard = state.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

// A start that finds an address state poisoned warns, naming the state, and records the bound
// address all the same.
TEST(Supervisor, PoisonedAddressStatesAreResetWithAWarning) {
  struct Case {
    const char* warning;
    std::function<void(SupervisorState&)> poison_state;
  };
  const Case cases[] = {
      {"listener address state was poisoned; resetting it: poisoned lock: another task failed inside",
       [](SupervisorState& s) { poison(s.listener_addresses); }},
      {"admin listener address state was poisoned; resetting it: poisoned lock: another task failed inside",
       [](SupervisorState& s) { poison(s.admin_address); }},
  };
  for (const auto& c : cases) {
    core::log::ScopedCapture capture;
    auto config = one_listener();
    config.admin = config::AdminSettings{};
    config.admin->bind = "127.0.0.1:0";
    RunningService service(config, {}, {}, {}, c.poison_state);
    ASSERT_TRUE(service.wait_ready()) << service.prepare_error;
    const auto warnings = capture.with_message(c.warning);
    ASSERT_EQ(warnings.size(), 1u) << c.warning;
    EXPECT_EQ(warnings[0].level, core::log::Level::warn);
    EXPECT_FALSE(service.state->listener_addresses.is_poisoned());
    EXPECT_FALSE(service.state->admin_address.is_poisoned());
    EXPECT_NE(service.port(), 0);
    EXPECT_TRUE(service.state->admin_address.lock()->has_value()) << c.warning;
  }
}

// The probes run on the service's runtime: the stop must end and drop them before the runtime
// goes, or the state's last release posts to a destroyed executor.
TEST(Supervisor, StopEndsHealthProbesBeforeTheRuntimeGoes) {
  test_support::LoopbackServer probed(test_support::hello);
  auto config = one_listener();
  config.upstreams.push_back(upstream("u", "127.0.0.1", probed.port()));
  config.upstreams[0].health.interval = 20ms;
  for (const bool start_fails : {false, true}) {
    if (start_fails) config.listeners[0].bind = "127.0.0.1:" + std::to_string(probed.port());
    RunningService service(config);
    if (!start_fails) {
      ASSERT_TRUE(service.wait_ready()) << service.prepare_error;
      for (int i = 0; i < 400 && service.state->health_tasks.empty(); ++i) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(service.state->health_tasks.size(), 1u) << "one probe task per upstream";
    }
    service.stop();
    service.join();
    ASSERT_TRUE(service.result.has_value());
    EXPECT_EQ(bool(*service.result), !start_fails);
    EXPECT_TRUE(service.state->health_tasks.empty()) << "every probe ended with the run";
    auto next = one_listener(config.listeners[0].bind);
    next.upstreams = config.upstreams;
    if (!start_fails) {
      EXPECT_TRUE(std::holds_alternative<ReloadOutcome::Applied>(reload(*service.state, next).value));
    }
    EXPECT_TRUE(service.state->health_tasks.empty()) << "a reload after the stop starts no probe";
  }
}

TEST(Supervisor, ServiceWithoutFileIgnoresHangUp) {
  core::log::ScopedCapture capture;
  RunningService service(one_listener());
  ASSERT_TRUE(service.wait_ready());
  ::raise(SIGHUP);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(capture.with_message("config reloaded successfully").empty());
  EXPECT_TRUE(service.wait_ready(1s)) << "still running";
}

}  // namespace
}  // namespace oxbrow::runtime
