/*
 * Provides steady time and waiting in two forms: over Asio timers, and over a mutex-guarded set of
 * sleepers that moves only through advance. The coroutine sleeps go through wait_until to the
 * virtual async_wait_until, so the same waiting code runs on either clock. In the manual clock a
 * wait whose deadline has passed is woken straight away; any other is queued until advance, cancel
 * or abort_all takes it out and marks it finished.
 */
#include "core/clock.hpp"

#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/detail/waiter.hpp"

namespace oxbrow::core {
namespace {

namespace asio = boost::asio;
using async::detail::Waiter;
using async::detail::WaiterPtr;

// The wait's cancellation hook points into the timer, which dies with the wait: the hook is
// removed before the handler runs, so a later emit on the caller's signal finds nothing.
void complete_wait(Clock::WaitHandler handler, boost::system::error_code ec) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.clear();
  std::move(handler)(ec);
}

class SteadyClock final : public Clock {
 public:
  time_point now() const noexcept override { return std::chrono::steady_clock::now(); }
  void async_wait_until(const asio::any_io_executor& ex, time_point deadline, WaitHandler handler) const override {
    // The completion lambda owns the timer, so the timer lives as long as its wait. The reference
    // t is needed because the pointer is moved into the lambda by the very call that starts the
    // wait, and the slot is read before the handler is moved away.
    auto timer = std::make_unique<asio::steady_timer>(ex, deadline);
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::steady_timer& t = *timer;
    t.async_wait(asio::bind_cancellation_slot(
        slot, [timer = std::move(timer), handler = std::move(handler)](boost::system::error_code ec) mutable {
          timer.reset();
          complete_wait(std::move(handler), ec);
        }));
  }
};

}  // namespace

asio::awaitable<void> Clock::sleep_until(time_point deadline) const {
  const auto ex = co_await asio::this_coro::executor;
  co_await wait_until(ex, deadline, asio::use_awaitable);
}

asio::awaitable<bool> Clock::sleep_until_quietly(time_point deadline) const {
  const auto ex = co_await asio::this_coro::executor;
  // as_tuple delivers the error code as a value, so a cancelled wait gives false here instead of
  // throwing.
  const auto [error] = co_await wait_until(ex, deadline, asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

// Not a coroutine itself: the deadline is fixed when sleep_for is called, not when its result is
// first awaited.
asio::awaitable<void> Clock::sleep_for(duration d) const { return sleep_until(deadline_after(*this, d)); }

Clock::time_point deadline_after(const Clock& clock, Clock::duration timeout) noexcept {
  const auto now = clock.now();
  const auto room = Clock::time_point::max() - now;
  // Comparing with the room left avoids forming a sum that overflows. With ten years of room, a
  // timeout of twenty gives time_point::max(), as even thirty would not fit; with a hundred years
  // of room, a timeout of two hundred gives now plus thirty.
  if (timeout > room) return kUnboundedTimeout > room ? Clock::time_point::max() : now + kUnboundedTimeout;
  return now + timeout;
}

const Clock& steady_clock() noexcept {
  static const SteadyClock clock;
  return clock;
}

struct ManualClock::State : std::enable_shared_from_this<ManualClock::State> {
  using Sleeper = Waiter<std::monostate>;

  mutable std::mutex mutex;
  time_point now;
  // Ordered by deadline, so advance can remove a prefix and next_wake can read the first entry;
  // several sleepers may share one deadline.
  std::multimap<time_point, WaiterPtr<std::monostate>> sleepers;
  std::size_t begun = 0;

  void start(time_point deadline, const WaiterPtr<std::monostate>& waiter) {
    std::lock_guard lock(mutex);
    ++begun;
    if (deadline <= now) {
      wake(waiter);
      return;
    }
    sleepers.emplace(deadline, waiter);
    async::detail::on_cancellation(waiter, shared_from_this());
  }

  void cancel(const WaiterPtr<std::monostate>& waiter) {
    std::lock_guard lock(mutex);
    // A waiter already woken or aborted is finished, and must not be completed a second time.
    if (waiter->phase != Sleeper::Phase::queued) return;
    for (auto it = sleepers.begin(); it != sleepers.end(); ++it) {
      if (it->second == waiter) {
        sleepers.erase(it);
        break;
      }
    }
    waiter->phase = Sleeper::Phase::finished;
    async::detail::post_aborted(waiter);
  }

  // With the mutex held.
  static void wake(const WaiterPtr<std::monostate>& waiter) {
    waiter->phase = Sleeper::Phase::finished;
    async::detail::post_to(waiter, [waiter] { async::detail::invoke(*waiter, {}, std::monostate{}); });
  }

  void advance(duration d) {
    std::lock_guard lock(mutex);
    now += d;
    // upper_bound includes sleepers due exactly now, matching the test in start. With sleepers 5,
    // 10 and 11 seconds ahead, advancing by 10 seconds wakes the first two.
    auto end = sleepers.upper_bound(now);
    for (auto it = sleepers.begin(); it != end; ++it) wake(it->second);
    sleepers.erase(sleepers.begin(), end);
  }

  void abort_all() {
    std::lock_guard lock(mutex);
    for (auto& [deadline, waiter] : sleepers) {
      waiter->phase = Sleeper::Phase::finished;
      async::detail::post_aborted(waiter);
    }
    sleepers.clear();
  }
};

ManualClock::ManualClock(time_point start) : state_(std::make_shared<State>()) { state_->now = start; }

ManualClock::~ManualClock() { state_->abort_all(); }

Clock::time_point ManualClock::now() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

void ManualClock::async_wait_until(const asio::any_io_executor& ex, time_point deadline, WaitHandler handler) const {
  auto slot = asio::get_associated_cancellation_slot(handler);
  // The waiter completes with a value as well as an error code; this wrapper drops the value,
  // which WaitHandler does not take.
  auto done = [handler = std::move(handler)](boost::system::error_code ec, std::monostate) mutable {
    std::move(handler)(ec);
  };
  state_->start(deadline, std::make_shared<State::Sleeper>(asio::bind_executor(ex, asio::bind_cancellation_slot(slot, std::move(done)))));
}

void ManualClock::advance(duration d) { state_->advance(d); }

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

std::optional<Clock::duration> ManualClock::next_wake() const {
  std::lock_guard lock(state_->mutex);
  if (state_->sleepers.empty()) return std::nullopt;
  // Greater than zero, because start queues only later deadlines and advance removes those
  // reached.
  return state_->sleepers.begin()->first - state_->now;
}

std::size_t ManualClock::waits_begun() const {
  std::lock_guard lock(state_->mutex);
  return state_->begun;
}

}  // namespace oxbrow::core
