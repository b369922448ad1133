#pragma once
// A cancellation token shared by a task and whoever may stop it. Cancelling a token cancels
// every child token made from it (and theirs) and wakes every task waiting on any of them.

#include <memory>

#include <boost/asio/awaitable.hpp>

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

  friend bool operator==(const CancellationToken&, const CancellationToken&) = default;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace oxbrow::core::async
