/*
 * Implements a tree of cancellation flags in which each token is a handle on a shared State. A
 * wait queues a waiter on its State; cancelling sets the flag, wakes the queued waiters and then
 * goes down to the children. The flag is set and the lists are changed under the State's mutex, so
 * a waiter or child is either listed in time for cancel() to find it or sees the flag already set.
 * Only is_cancelled() reads the flag without the lock.
 */
#include "core/async/cancellation_token.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <variant>
#include <vector>


#include "core/async/detail/waiter.hpp"

namespace oxbrow::core::async {

namespace asio = boost::asio;
using Wait = detail::Waiter<std::monostate>;

struct CancellationToken::State : std::enable_shared_from_this<CancellationToken::State> {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  // Weak, so a parent does not keep its children alive; a child holds no link to its parent.
  std::vector<std::weak_ptr<State>> children;
  // A vector, not a deque: most tokens never have a waiter, and an empty deque still allocates.
  std::vector<detail::WaiterPtr<std::monostate>> waiters;

  std::shared_ptr<State> make_child() {
    auto child = std::make_shared<State>();
    std::lock_guard lock(mutex);
    if (cancelled.load(std::memory_order_relaxed)) {
      // The child is not shared yet, so its own mutex is not needed.
      child->cancelled.store(true, std::memory_order_release);
      return child;
    }
    // Children of long-lived tokens come and go with connections: drop the dead ones before
    // the list doubles.
    if (children.size() == children.capacity()) {
      std::erase_if(children, [](const std::weak_ptr<State>& c) { return c.expired(); });
    }
    children.push_back(child);
    return child;
  }

  void cancel() {
    std::vector<std::weak_ptr<State>> to_cancel;
    {
      std::lock_guard lock(mutex);
      if (cancelled.load(std::memory_order_relaxed)) return;
      cancelled.store(true, std::memory_order_release);
      for (auto& waiter : waiters) wake(waiter);
      waiters.clear();
      // Taking the list out lets the children be cancelled after this mutex is released, so no
      // parent lock is held while a child's is taken.
      to_cancel.swap(children);
    }
    for (auto& weak : to_cancel) {
      if (auto child = weak.lock()) child->cancel();
    }
  }

  static void wake(const detail::WaiterPtr<std::monostate>& waiter) {
    // Requires the mutex. Marking the waiter finished makes a later cancel(waiter) return early,
    // so its handler is not completed a second time.
    waiter->phase = Wait::Phase::finished;
    detail::post_to(waiter, [waiter] { detail::invoke(*waiter, {}, std::monostate{}); });
  }

  void start_wait(const detail::WaiterPtr<std::monostate>& waiter) {
    std::lock_guard lock(mutex);
    // Checked again under the lock: the token may have been cancelled since the caller's unlocked
    // check, and a waiter queued after that would never be woken.
    if (cancelled.load(std::memory_order_relaxed)) {
      wake(waiter);
      return;
    }
    waiters.push_back(waiter);
    detail::on_cancellation(waiter, shared_from_this());
  }

  void cancel(const detail::WaiterPtr<std::monostate>& waiter) {
    std::lock_guard lock(mutex);
    if (waiter->phase != Wait::Phase::queued) return;
    std::erase(waiters, waiter);
    waiter->phase = Wait::Phase::finished;
    detail::post_aborted(waiter);
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child_token() const { return CancellationToken(state_->make_child()); }

void CancellationToken::cancel() const { state_->cancel(); }

void CancellationToken::start_wait(const std::shared_ptr<State>& state, const detail::WaiterPtr<std::monostate>& waiter) {
  state->start_wait(waiter);
}

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

asio::awaitable<void> CancellationToken::wait() const {
  if (is_cancelled()) co_return;
  // The lambda holds its own reference to the State, so the wait does not depend on this token
  // object once it has begun.
  auto op = detail::initiate<std::monostate>(
      [state = state_](const detail::WaiterPtr<std::monostate>& waiter) { state->start_wait(waiter); });
  co_await std::move(op);
}

asio::awaitable<bool> CancellationToken::wait_quietly() const {
  if (is_cancelled()) co_return true;
  auto op = detail::initiate_quietly<std::monostate>(
      [state = state_](const detail::WaiterPtr<std::monostate>& waiter) { state->start_wait(waiter); });
  // The error arrives as a value here, so an aborted wait gives false without an exception.
  const auto [error, ignored] = co_await std::move(op);
  co_return !error;
}

}  // namespace oxbrow::core::async
