#pragma once
// Runs a supervisor on a thread of its own, as the facade does, for end-to-end tests.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/supervisor.hpp"
#include "support/loopback.hpp"

namespace oxbrow::runtime::testing {

class RunningService {
 public:
  // `before_run` sees the prepared state before the run starts.
  explicit RunningService(config::CompiledConfig config, Seams seams = {}, std::optional<std::string> path = {},
                          std::optional<StartOptions> options = {},
                          const std::function<void(SupervisorState&)>& before_run = {}) {
    auto prepared = prepare(std::make_shared<const config::CompiledConfig>(std::move(config)), std::move(path),
                            std::move(options), std::move(seams));
    if (!prepared) {
      prepare_error = prepared.error().to_string();
      return;
    }
    prepared_ = std::make_unique<PreparedSupervisor>(std::move(*prepared));
    state = prepared_->state;
    if (before_run) before_run(*state);
    shutdown = prepared_->shutdown_request;
    thread_ = std::thread([this] {
      result = run_supervisor_thread(*prepared_, 2);
      done_.store(true);
    });
  }
  ~RunningService() { stop(); }

  // Waits for readiness; false when the run ended first.
  bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (state && state->ready.load()) return true;
      if (finished()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool finished() const { return done_.load(); }

  Endpoint address(std::size_t index) const {
    return state->listener_addresses.lock()->at(index).value();
  }
  uint16_t port(std::size_t index = 0) const { return address(index).port(); }

  void stop() {
    if (!thread_.joinable()) return;
    shutdown.cancel();
    thread_.join();
  }
  // Waits for the run to end on its own (a signal).
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  StatePtr state;
  core::async::CancellationToken shutdown;
  std::optional<core::Result<void, SupervisorError>> result;
  std::string prepare_error;

 private:
  std::unique_ptr<PreparedSupervisor> prepared_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A blocking loopback client socket.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(test_support::connect_loopback(port)), connected_(fd_ >= 0) {}
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) { [[maybe_unused]] auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Bytes read within `wait`: empty on a timeout, nullopt at end of stream or on an error.
  std::optional<std::string> receive(std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::string();
    return std::nullopt;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace oxbrow::runtime::testing
