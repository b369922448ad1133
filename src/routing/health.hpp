#pragma once
// Health probes: one long-running task per upstream that connects by TCP to its probe target
// every interval (jittered by ±20 %) and records the result. At most ten probes of one batch
// connect at once. Time and connecting reach the probes through seams so tests can drive them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/async/semaphore.hpp"
#include "core/async/task_tracker.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "routing/upstream.hpp"

namespace oxbrow::routing {

// One probe connection: connect, then close at once. The error is the connect failure's text.
class ProbeDialer {
 public:
  virtual ~ProbeDialer() = default;
  virtual boost::asio::awaitable<core::Result<void, std::string>> connect(boost::asio::ip::tcp::endpoint address) = 0;
};

class TcpProbeDialer final : public ProbeDialer {
 public:
  boost::asio::awaitable<core::Result<void, std::string>> connect(boost::asio::ip::tcp::endpoint address) override;
};

// The process's steady clock, shared without ownership.
std::shared_ptr<const core::Clock> process_steady_clock();

struct ProbeSeams {
  std::shared_ptr<const core::Clock> clock = process_steady_clock();
  std::shared_ptr<ProbeDialer> dialer = std::make_shared<TcpProbeDialer>();
};

inline constexpr std::size_t kMaxConcurrentProbes = 10;

// The sleep before a probe: interval × (1 + 0.2 × (2r − 1)) for r in [0, 1), saturating at
// the largest duration.
std::chrono::nanoseconds jittered_interval(std::chrono::nanoseconds interval, double r);

// The probe tasks of one configuration generation. Destroying the set aborts them. Every task
// is also counted in `tracker`, which outlives the set, so that the owner of the executor can
// wait for the tasks of every generation before it destroys the executor.
class HealthProbeSet {
 public:
  explicit HealthProbeSet(core::async::CancellationToken token, ProbeSeams seams = {},
                          core::async::TaskTracker tracker = {});
  HealthProbeSet(const HealthProbeSet&) = delete;
  HealthProbeSet& operator=(const HealthProbeSet&) = delete;
  ~HealthProbeSet();

  const core::async::CancellationToken& token() const noexcept { return token_; }
  const ProbeSeams& seams() const noexcept { return seams_; }
  // Cancels every task of the set; each stops at its current wait.
  void abort_all();
  // Tasks spawned into this set that have not finished yet.
  std::size_t running() const noexcept { return running_->load(); }

 private:
  friend void spawn_probes_on(HealthProbeSet&, const boost::asio::any_io_executor&, const std::vector<UpstreamPtr>&);
  struct Task {
    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;
  };
  core::async::CancellationToken token_;
  ProbeSeams seams_;
  core::async::TaskTracker tracker_;
  std::vector<std::shared_ptr<Task>> tasks_;
  std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Aborts the set's earlier tasks, then spawns one probe task per upstream on the runtime,
// all sharing one semaphore of ten permits.
void spawn_probes_on(HealthProbeSet& set, const boost::asio::any_io_executor& runtime,
                     const std::vector<UpstreamPtr>& upstreams);
// spawn_probes_on with the calling coroutine's executor.
boost::asio::awaitable<void> spawn_health_probes(HealthProbeSet& set, std::vector<UpstreamPtr> upstreams);

// The body of one probe task; returns when the task should stop.
boost::asio::awaitable<void> run_health_probe(UpstreamPtr upstream, core::async::CancellationToken token,
                                              std::shared_ptr<core::async::Semaphore> semaphore, ProbeSeams seams);

}  // namespace oxbrow::routing
