#include "core/clock.hpp"

#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/detail/waiter.hpp"

namespace oxbrow::core {
namespace {

namespace asio = boost::asio;
using async::detail::Waiter;
using async::detail::WaiterPtr;

class SteadyClock final : public Clock {
 public:
  time_point now() const noexcept override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(time_point deadline) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

asio::awaitable<void> Clock::sleep_for(duration d) const { return sleep_until(deadline_after(*this, d)); }

Clock::time_point deadline_after(const Clock& clock, Clock::duration timeout) noexcept {
  const auto now = clock.now();
  const auto room = Clock::time_point::max() - now;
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
  std::multimap<time_point, WaiterPtr<std::monostate>> sleepers;

  void start(time_point deadline, const WaiterPtr<std::monostate>& waiter) {
    std::lock_guard lock(mutex);
    if (deadline <= now) {
      wake(waiter);
      return;
    }
    sleepers.emplace(deadline, waiter);
    async::detail::on_cancellation(waiter, shared_from_this());
  }

  void cancel(const WaiterPtr<std::monostate>& waiter) {
    std::lock_guard lock(mutex);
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

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) const {
  auto op = async::detail::initiate<std::monostate>(
      [state = state_, deadline](const WaiterPtr<std::monostate>& waiter) { state->start(deadline, waiter); });
  co_await std::move(op);
}

void ManualClock::advance(duration d) { state_->advance(d); }

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

}  // namespace oxbrow::core
