/*
 * Checks upstreams over TCP again and again and feeds each outcome to the upstream's health
 * record. Every upstream gets its own coroutine on its own strand, which sleeps, takes a permit
 * from the batch's semaphore, connects under a time limit and records the result. A probe ends
 * through the shared cancellation token or through the signal that abort_all emits. Tracker tokens
 * travel with the completion handlers and the posted aborts, so work outliving the set is still
 * counted.
 */
#include "routing/health.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "routing/scheduler.hpp"

namespace oxbrow::routing {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The aliasing constructor pairs an empty owner with the clock's address, giving a usable pointer
// that never deletes the clock.
std::shared_ptr<const core::Clock> process_steady_clock() {
  return std::shared_ptr<const core::Clock>(std::shared_ptr<const core::Clock>{}, &core::steady_clock());
}

asio::awaitable<core::Result<void, std::string>> TcpProbeDialer::connect(asio::ip::tcp::endpoint address) {
  const auto ex = co_await asio::this_coro::executor;
  const auto protocol = address.protocol();
  // Created close-on-exec: the host process may spawn programs.
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return core::unexpected(core::IoError::from_errno(errno).to_string());
  asio::ip::tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  // The socket object does not own the descriptor until assign succeeds, so it has to be closed by
  // hand here.
  if (ec) {
    ::close(fd);
    co_return core::unexpected(core::IoError::from_error_code(ec).to_string());
  }
  auto [connect_ec] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return core::unexpected(core::IoError::from_error_code(connect_ec).to_string());
  // A close error is ignored, since the completed connect already answers the question.
  socket.close(ec);
  co_return core::Result<void, std::string>{};
}

// With a 10 s interval, r = 0 gives 8 s, r = 0.5 gives 10 s and r = 0.75 gives 11 s.
std::chrono::nanoseconds jittered_interval(std::chrono::nanoseconds interval, double r) {
  const double factor = 1.0 + 0.2 * (2.0 * r - 1.0);
  const double nanos = static_cast<double>(interval.count()) * factor;
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  // Converting a double beyond the integer range is undefined. The limit itself rounds up to 2^63
  // as a double, hence >= and not >.
  if (nanos >= static_cast<double>(kMax)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanos));
}

asio::awaitable<void> run_health_probe(UpstreamPtr upstream, core::async::CancellationToken token,
                                       std::shared_ptr<core::async::Semaphore> semaphore, ProbeSeams seams) {
  if (!upstream->probe_target) co_return;
  const ProbeTarget target = *upstream->probe_target;
  // The token fired, or the task set aborted this task.
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  const auto stop_requested = [&] {
    return token.is_cancelled() || cancel_state.cancelled() != asio::cancellation_type::none;
  };
  // The sleep comes first, so a new upstream is not probed at once, and the jitter drawn anew each
  // round keeps probes from falling into step.
  for (;;) {
    if (token.is_cancelled()) co_return;
    const auto delay = jittered_interval(upstream->health_config.interval, thread_rng().unit());
    // Quiet waits: the losing side of each race ends without an exception.
    auto pause = token.wait_quietly() || seams.clock->sleep_until_quietly(core::deadline_after(*seams.clock, delay));
    co_await std::move(pause);
    if (stop_requested()) co_return;

    // Declared inside the loop so that a permit belongs to one pass and is not carried into the
    // next sleep.
    core::async::Permit permit;
    try {
      permit = co_await semaphore->acquire();
    } catch (const boost::system::system_error& e) {
      // An exception during a stop is the normal way out; otherwise it is logged, and this
      // upstream is probed no more.
      if (!stop_requested()) {
        OXBROW_WARN("oxbrow_routing::health", "health probe semaphore closed", {"error", e.code().message()});
      }
      co_return;
    }

    // Taken after the permit, so time spent queuing counts neither towards the timeout nor the
    // recorded latency.
    const auto start = seams.clock->now();
    auto timed_out = seams.clock->sleep_until_quietly(core::deadline_after(*seams.clock, target.timeout));
    auto bounded = std::move(timed_out) || seams.dialer->connect(target.address);
    // The nesting yields two indexes: outer 0 means the token fired, while outer 1 holds the inner
    // race, where 0 is the timeout and 1 the connect outcome.
    auto race = token.wait_quietly() || std::move(bounded);
    auto result = co_await std::move(race);
    // A connect ended by the token or by an abort of the task says nothing about the upstream.
    if (result.index() == 0 || stop_requested()) co_return;
    auto& probe = std::get<1>(result);
    if (probe.index() == 0) {
      upstream->record_failure("timeout");
    } else if (auto& outcome = std::get<1>(probe); outcome) {
      upstream->record_success(std::max(std::chrono::nanoseconds::zero(), seams.clock->now() - start));
    } else {
      upstream->record_failure(std::move(outcome).error());
    }
  }
}

HealthProbeSet::HealthProbeSet(core::async::CancellationToken token, ProbeSeams seams,
                               core::async::TaskTracker tracker)
    : token_(std::move(token)), seams_(std::move(seams)), tracker_(std::move(tracker)) {}

// Only requests the stop; it does not wait for the coroutines to finish.
HealthProbeSet::~HealthProbeSet() { abort_all(); }

void HealthProbeSet::abort_all() {
  for (const auto& task : tasks_) {
    // Tracked too: the posted abort holds the task's strand, which must go before the runtime.
    auto tracked = std::make_shared<core::async::TaskTracker::Token>(tracker_.token());
    // A cancellation signal is not thread-safe, so it is emitted on the strand the coroutine runs
    // on. The captured task keeps the signal alive after the list is cleared.
    asio::post(task->strand, [task, tracked] { task->signal.emit(asio::cancellation_type::terminal); });
  }
  tasks_.clear();
}

void spawn_probes_on(HealthProbeSet& set, const asio::any_io_executor& runtime,
                     const std::vector<UpstreamPtr>& upstreams) {
  set.abort_all();
  // Created per batch, so probes of an aborted batch that are still winding down use no permits of
  // the new one.
  auto semaphore = std::make_shared<core::async::Semaphore>(kMaxConcurrentProbes);
  for (const auto& upstream : upstreams) {
    auto task = std::make_shared<HealthProbeSet::Task>();
    task->strand = asio::make_strand(runtime);
    // Counted before the spawn, so the completion's decrement cannot come first and wrap the
    // counter below zero.
    set.running_->fetch_add(1);
    // The completion keeps the task's signal and its tracker token alive for as long as the
    // coroutine runs; an aborted probe ends with the cancellation exception, which is the
    // expected way out.
    auto tracked = std::make_shared<core::async::TaskTracker::Token>(set.tracker_.token());
    asio::co_spawn(task->strand, run_health_probe(upstream, set.token_, semaphore, set.seams_),
                   asio::bind_cancellation_slot(task->signal.slot(),
                                                [task, running = set.running_, tracked](std::exception_ptr) {
                                                  // Runs however the coroutine ended. The counter is
                                                  // captured by shared pointer because the set may be
                                                  // gone by then.
                                                  running->fetch_sub(1);
                                                }));
    set.tasks_.push_back(std::move(task));
  }
}

// The list is taken by value because the coroutine starts only when awaited, by which time a
// caller's temporary could be gone.
asio::awaitable<void> spawn_health_probes(HealthProbeSet& set, std::vector<UpstreamPtr> upstreams) {
  const auto ex = co_await asio::this_coro::executor;
  spawn_probes_on(set, ex, upstreams);
}

}  // namespace oxbrow::routing
