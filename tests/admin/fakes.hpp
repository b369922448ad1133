#pragma once
// A view provider whose every answer the test sets, and an admin server on 127.0.0.1 run on a
// thread of its own, driven over real sockets.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "admin/server.hpp"
#include "admin/state.hpp"
#include "core/clock.hpp"
#include "support/loopback.hpp"

namespace oxbrow::admin::testing {

class FakeView final : public AdminViewProvider {
 public:
  FakeView() {
    view.routing = std::make_shared<const routing::RoutingTable>(
        std::vector<routing::RouteRule>{}, routing::RouteAction::direct(),
        std::vector<std::pair<routing::UpstreamGroupId, routing::UpstreamGroupEntry>>{});
  }

  metrics::ServiceStatus status() const override { return {}; }
  metrics::BoundAddresses bound_addresses() const override { return {}; }
  uint64_t generation() const override { return view.generation; }
  bool ready() const override { return is_ready.load(); }
  std::string metrics_text() const override { return metrics ? metrics->render() : std::string(); }
  AdminView admin_view() const override {
    std::lock_guard lock(mutex);
    return view;
  }
  std::shared_ptr<const config::AdminAuthSettings> admin_auth() const override {
    std::lock_guard lock(mutex);
    return auth;
  }
  uint64_t active_connections() const override { return connections.load(); }

  void set_auth(std::optional<config::AdminAuthSettings> settings) {
    std::lock_guard lock(mutex);
    auth = settings ? std::make_shared<const config::AdminAuthSettings>(*settings) : nullptr;
  }

  mutable std::mutex mutex;
  AdminView view;
  std::shared_ptr<const config::AdminAuthSettings> auth;
  std::atomic<bool> is_ready{false};
  std::atomic<uint64_t> connections{0};
  std::shared_ptr<metrics::Metrics> metrics = metrics::Metrics::create();
};

inline config::AdminAuthSettings bearer(std::string_view token) {
  config::AdminAuthSettings auth;
  auth.bearer_token = core::SecretString(token);
  return auth;
}

inline config::AdminAuthSettings basic(std::string user, std::string_view password) {
  config::AdminAuthSettings auth;
  auth.basic_auth = config::AdminBasicAuth{std::move(user), core::SecretString(password)};
  return auth;
}

inline AdminState state_for(const std::shared_ptr<FakeView>& view, std::shared_ptr<const core::Clock> clock) {
  AdminState state;
  state.started = clock->now();
  state.metrics = view->metrics;
  state.view = view;
  state.reverse_registry = std::make_shared<ReverseRegistry>();
  state.clock = std::move(clock);
  return state;
}

// The admin server on 127.0.0.1, on one io_context thread, until the harness goes.
class AdminHarness {
 public:
  explicit AdminHarness(std::shared_ptr<FakeView> fake = std::make_shared<FakeView>(),
                        std::shared_ptr<core::ManualClock> manual = std::make_shared<core::ManualClock>())
      : view(std::move(fake)), clock(std::move(manual)), state(state_for(view, clock)) {
    auto listener = AdminServer::bind(io_.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(listener);
    port = listener->local_endpoint().port();
    boost::asio::co_spawn(io_, run(std::move(*listener)), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AdminHarness() {
    shutdown.cancel();
    connections.stop.cancel();
    boost::asio::post(io_, [this] { connections.tracker.close(); });
    thread_.join();
  }
  AdminHarness(const AdminHarness&) = delete;
  AdminHarness& operator=(const AdminHarness&) = delete;

  std::shared_ptr<FakeView> view;
  std::shared_ptr<core::ManualClock> clock;
  AdminState state;
  uint16_t port = 0;
  core::async::CancellationToken shutdown;
  AdminConnections connections;
  std::atomic<bool> loop_ended{false};

 private:
  boost::asio::awaitable<void> run(boost::asio::ip::tcp::acceptor listener) {
    auto result = co_await AdminServer::run(std::move(listener), state, shutdown, connections);
    EXPECT_TRUE(result);
    loop_ended.store(true);
  }

  boost::asio::io_context io_{1};
  std::thread thread_;
};

// A blocking client socket with a receive bound, so a test never hangs on a silent server.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(test_support::connect_loopback(port)) {
    EXPECT_GE(fd_, 0);
    timeval bound{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Everything until the server closes (or five quiet seconds).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // One response: its head, then as many bytes as its Content-Length gives.
  std::string read_response() {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out.push_back(c);
    const auto at = out.find("Content-Length: ");
    if (at == std::string::npos) return out;
    std::size_t length = std::stoul(out.substr(at + 16));
    char buf[4096];
    while (length > 0) {
      const ssize_t n = ::recv(fd_, buf, std::min(length, sizeof buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      length -= static_cast<std::size_t>(n);
    }
    return out;
  }

  // The server closed the connection: end of stream within the receive bound.
  bool closed_by_server() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace oxbrow::admin::testing
