/*
 * Keeps the count behind a TaskTracker and wakes the coroutines that wait for it to drain. token()
 * adds one to the count, and the Token holding the state takes it off when it is destroyed or
 * assigned over. wait() queues a waiter, which completes once the tracker is closed and the count
 * is zero, whether close() or the last task_ended() brings that about. One mutex guards the count,
 * the closed flag and the queue.
 */
#include "core/async/task_tracker.hpp"

#include <deque>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "core/async/detail/waiter.hpp"
#include "core/log.hpp"

namespace oxbrow::core::async {

using Wait = detail::Waiter<std::monostate>;
using WaitPtr = detail::WaiterPtr<std::monostate>;

struct TaskTracker::State : std::enable_shared_from_this<TaskTracker::State> {
  mutable std::mutex mutex;
  std::size_t count = 0;
  bool closed = false;
  std::deque<WaitPtr> waiters;

  bool done() const { return closed && count == 0; }

  // With the mutex held.
  void wake_all() {
    for (auto& waiter : waiters) {
      // Set under the mutex before the completion is posted, so a cancel() that comes later sees a
      // waiter that is no longer queued and does not complete it twice.
      waiter->phase = Wait::Phase::finished;
      detail::post_to(waiter, [waiter] { detail::invoke(*waiter, {}, std::monostate{}); });
    }
    waiters.clear();
  }

  void task_ended() {
    std::lock_guard lock(mutex);
    --count;
    if (done()) wake_all();
  }

  void start_wait(const WaitPtr& waiter) {
    std::lock_guard lock(mutex);
    waiters.push_back(waiter);
    // Checked again because the last task may have ended after wait() released the mutex; without
    // this the waiter could stay queued with nobody left to wake it.
    if (done()) {
      wake_all();
      return;
    }
    detail::on_cancellation(waiter, shared_from_this());
  }

  void cancel(const WaitPtr& waiter) {
    std::lock_guard lock(mutex);
    if (waiter->phase != Wait::Phase::queued) return;
    std::erase(waiters, waiter);
    waiter->phase = Wait::Phase::finished;
    detail::post_aborted(waiter);
  }
};

TaskTracker::Token& TaskTracker::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    // This token's own task ends first. The count held by `other` then moves over unchanged, and
    // `other` is left null, so its destructor ends nothing.
    if (state_) state_->task_ended();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskTracker::Token::~Token() {
  if (state_) state_->task_ended();
}

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

TaskTracker::Token TaskTracker::token() const {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
  return Token(state_);
}

void TaskTracker::close() const {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  // With no task running, no task_ended() will follow, so close() has to wake the waiters itself.
  if (state_->done()) state_->wake_all();
}

void TaskTracker::reopen() const {
  std::lock_guard lock(state_->mutex);
  state_->closed = false;
}

bool TaskTracker::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t TaskTracker::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

boost::asio::awaitable<void> TaskTracker::wait() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->done()) co_return;
  }
  auto op = detail::initiate<std::monostate>(
      [state = state_](const WaitPtr& waiter) { state->start_wait(waiter); });
  co_await std::move(op);
}

void TaskTracker::report_failure(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    OXBROW_ERROR("oxbrow_core::task", "task ended with an exception", {"error", e.what()});
  } catch (...) {
    OXBROW_ERROR("oxbrow_core::task", "task ended with an exception");
  }
}

}  // namespace oxbrow::core::async
