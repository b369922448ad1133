#pragma once
// Counts running tasks so that a shutdown can wait for all of them: close the tracker, then
// wait() returns once every tracked task has ended. Copies are handles on the same tracker.

#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace oxbrow::core::async {

class TaskTracker {
 public:
  struct State;

  // Counts one task for as long as it lives.
  class Token {
   public:
    Token(Token&& other) noexcept : state_(std::move(other.state_)) {}
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token();

   private:
    friend class TaskTracker;
    explicit Token(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  TaskTracker();

  Token token() const;

  // Starts `task` on `ex`, tracked until it ends (or is destroyed unrun with its executor).
  template <class Executor, class T>
  void spawn(const Executor& ex, boost::asio::awaitable<T> task) const {
    boost::asio::co_spawn(ex, run_tracked(token(), std::move(task)), boost::asio::detached);
  }

  // wait() returns once the tracker is closed and empty; reopening makes it wait again.
  void close() const;
  void reopen() const;
  bool is_closed() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  boost::asio::awaitable<void> wait() const;

 private:
  template <class T>
  static boost::asio::awaitable<void> run_tracked([[maybe_unused]] Token token,
                                                  boost::asio::awaitable<T> task) {
    try {
      static_cast<void>(co_await std::move(task));
    } catch (...) {
      report_failure(std::current_exception());
    }
  }
  static void report_failure(std::exception_ptr error) noexcept;

  std::shared_ptr<State> state_;
};

}  // namespace oxbrow::core::async
