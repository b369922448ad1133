#pragma once
// A set of tasks whose outcomes are collected as they finish. Each task runs on its own strand
// of the set's executor. Destroying the set aborts the tasks still running.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/async/detail/race.hpp"
#include "core/async/detail/waiter.hpp"
#include "core/result.hpp"

namespace oxbrow::core::async {

struct TaskError {
  enum class Kind { aborted, failed };
  Kind kind = Kind::failed;
  std::exception_ptr exception;  // what the task threw, if anything
  // "task aborted", or "task failed: " and the exception's message.
  std::string to_string() const;
};

template <class T>
class TaskSet {
 public:
  using Outcome = Result<T, TaskError>;

  explicit TaskSet(boost::asio::any_io_executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(boost::asio::awaitable<T> task) {
    CancellationToken stop;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->next_id++;
      state_->running.emplace(id, stop);
    }
    boost::asio::co_spawn(boost::asio::make_strand(ex_), run(std::move(task), stop),
                          [state = state_, id](std::exception_ptr, std::optional<Outcome> outcome) {
                            state->finish(id, std::move(outcome));
                          });
  }

  // The outcome of the next task to finish, in finishing order; nullopt when the set holds no
  // task. Cancellation ends it with system_error(operation_aborted) and loses no outcome.
  boost::asio::awaitable<std::optional<Outcome>> join_next() {
    if (auto ready = state_->poll()) co_return std::move(*ready);
    auto op = detail::initiate<std::optional<Outcome>>(
        [state = state_](const JoinPtr& waiter) { state->start_join(waiter); });
    co_return co_await std::move(op);
  }

  // Asks every running task to stop; each is then joined as aborted (or with the value it
  // produced before the request reached it).
  void abort_all() {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, stop] : state_->running) stop.cancel();
  }

  // Tasks not joined yet, running or finished.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size() + state_->finished.size();
  }
  bool empty() const { return size() == 0; }

 private:
  using JoinPtr = detail::WaiterPtr<std::optional<Outcome>>;
  using Phase = typename detail::Waiter<std::optional<Outcome>>::Phase;

  static boost::asio::awaitable<std::optional<Outcome>> run(boost::asio::awaitable<T> task,
                                                            CancellationToken stop) {
    auto op = detail::race(std::move(task), [stop](const boost::asio::any_io_executor&, auto handler) {
      stop.async_wait(std::move(handler));
    });
    auto outcome = co_await std::move(op);
    if (!outcome.work_error) {
      if constexpr (std::is_void_v<T>) {
        co_return Outcome{};
      } else {
        co_return Outcome(std::move(*outcome.value));
      }
    }
    const auto kind = outcome.stopped ? TaskError::Kind::aborted : TaskError::Kind::failed;
    co_return Outcome(unexpected(TaskError{kind, outcome.work_error}));
  }

  struct State : std::enable_shared_from_this<State> {
    mutable std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, CancellationToken> running;
    std::deque<Outcome> finished;
    std::deque<JoinPtr> waiters;

    void finish(std::uint64_t id, std::optional<Outcome> outcome) {
      std::lock_guard lock(mutex);
      running.erase(id);
      // An outcome is missing only if the task's own machinery threw (out of memory).
      if (!outcome) outcome.emplace(unexpected(TaskError{TaskError::Kind::failed, nullptr}));
      hand_out(std::move(*outcome));
      // Joiners waiting on an empty set learn that it is empty.
      if (running.empty() && finished.empty()) {
        while (!waiters.empty()) {
          JoinPtr waiter = std::move(waiters.front());
          waiters.pop_front();
          grant(waiter, std::nullopt);
        }
      }
    }

    // With the mutex held.
    void hand_out(Outcome outcome) {
      if (waiters.empty()) {
        finished.push_back(std::move(outcome));
        return;
      }
      JoinPtr waiter = std::move(waiters.front());
      waiters.pop_front();
      grant(waiter, std::move(outcome));
    }

    void grant(const JoinPtr& waiter, std::optional<Outcome> outcome) {
      waiter->phase = Phase::granted;
      waiter->value = std::optional<std::optional<Outcome>>(std::move(outcome));
      detail::post_to(waiter, [self = this->shared_from_this(), waiter] { self->deliver(waiter); });
    }

    // On the joiner's executor.
    void deliver(const JoinPtr& waiter) {
      bool cancelled = false;
      {
        std::lock_guard lock(mutex);
        waiter->phase = Phase::finished;
        cancelled = waiter->cancel_requested;
        if (cancelled && *waiter->value) {
          // Back to the front: it finished before anything now queued behind it.
          Outcome outcome = std::move(**waiter->value);
          if (waiters.empty()) {
            finished.push_front(std::move(outcome));
          } else {
            hand_out(std::move(outcome));
          }
        }
      }
      if (cancelled) {
        detail::invoke(*waiter, boost::asio::error::operation_aborted, std::optional<Outcome>{});
      } else {
        detail::invoke(*waiter, {}, std::move(*waiter->value));
      }
    }

    std::optional<std::optional<Outcome>> poll() {
      std::lock_guard lock(mutex);
      if (!finished.empty()) {
        std::optional<Outcome> outcome(std::move(finished.front()));
        finished.pop_front();
        return outcome;
      }
      if (running.empty()) return std::optional<Outcome>{};
      return std::nullopt;
    }

    void start_join(const JoinPtr& waiter) {
      std::lock_guard lock(mutex);
      if (!finished.empty()) {
        Outcome outcome = std::move(finished.front());
        finished.pop_front();
        grant(waiter, std::move(outcome));
      } else if (running.empty()) {
        grant(waiter, std::nullopt);
      } else {
        waiters.push_back(waiter);
        detail::on_cancellation(waiter, this->shared_from_this());
      }
    }

    void cancel(const JoinPtr& waiter) {
      std::lock_guard lock(mutex);
      if (waiter->phase == Phase::granted) {
        waiter->cancel_requested = true;
        return;
      }
      if (waiter->phase != Phase::queued) return;
      std::erase(waiters, waiter);
      waiter->phase = Phase::finished;
      detail::post_aborted(waiter);
    }
  };

  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace oxbrow::core::async
