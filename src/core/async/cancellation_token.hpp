#pragma once
// A cancellation token shared by a task and whoever may stop it. Cancelling a token cancels
// every child token made from it (and theirs) and wakes every task waiting on any of them.

#include <memory>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/detail/waiter.hpp"

namespace oxbrow::core::async {

class CancellationToken {
 public:
  CancellationToken();

  // A token cancelled with this one (at once, if this one already is); cancelling the child
  // leaves this one alone.
  CancellationToken child_token() const;

  // Idempotent and thread-safe.
  void cancel() const;
  bool is_cancelled() const noexcept;

  // Returns once the token is cancelled (at once if it already is). Cancelling the waiting
  // task itself ends the wait with system_error(operation_aborted).
  boost::asio::awaitable<void> wait() const;
  // As wait, but a cancelled wait returns false instead of throwing; true once the token is
  // cancelled. For the losing side of a race, which is cancelled on every normal ending.
  boost::asio::awaitable<bool> wait_quietly() const;
  // The wait as an asynchronous operation completing with (error_code, std::monostate) on the
  // handler's associated executor: success once the token is cancelled, operation_aborted when
  // the handler's cancellation slot ends the wait first. For a callback that needs no task.
  template <class Token>
  auto async_wait(Token&& token) const {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::monostate)>(
        [state = state_](auto handler) {
          start_wait(state, std::make_shared<detail::Waiter<std::monostate>>(std::move(handler)));
        },
        token);
  }

  friend bool operator==(const CancellationToken&, const CancellationToken&) = default;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void start_wait(const std::shared_ptr<State>& state, const detail::WaiterPtr<std::monostate>& waiter);
  std::shared_ptr<State> state_;
};

}  // namespace oxbrow::core::async
