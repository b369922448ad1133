#pragma once
// Races work against a stop condition (a deadline, an abort) and keeps both outcomes, so the
// caller can prefer a value the work produced even when the stop condition won the race.

#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace oxbrow::core::async::detail {

// The work's value, as an optional so that any T can pass through co_spawn.
template <class T>
using Captured = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// Shared by the race and the stop condition's handler, which may run after the race has ended.
struct RaceStop {
  boost::asio::cancellation_signal work;       // bound to the spawned work
  boost::asio::cancellation_signal condition;  // bound to the stop condition's wait
  bool met = false;
  bool work_ended = false;  // the work has its value (or its exception)
};

template <class T>
boost::asio::awaitable<Captured<T>> run_captured(boost::asio::awaitable<T> work, std::shared_ptr<RaceStop> stop) {
  struct Ended {
    RaceStop& stop;
    ~Ended() { stop.work_ended = true; }
  } ended{*stop};
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    co_return true;
  } else {
    co_return co_await std::move(work);
  }
}

template <class T>
struct RaceOutcome {
  std::exception_ptr work_error;  // null: the work ended with a value
  Captured<T> value{};
  bool stopped = false;  // the stop condition was met (rather than cancelled)
};

// Runs the work on the current executor with the stop condition's wait bound to it: the wait's
// handler cancels the work when the condition is met, and the work's end cancels the wait. No
// second task runs beside the work, and nothing throws on the normal ending, where the work
// wins. Cancelling the caller cancels both. The executor must run one handler at a time (a
// worker's event loop or a strand): the wait's handler and the work share the signals. `start_stop(executor, handler)` starts the wait;
// `handler` takes (error_code, ...), success meaning the condition is met, and carries the
// cancellation slot that ends the wait.
template <class T, class StartStop>
boost::asio::awaitable<RaceOutcome<T>> race(boost::asio::awaitable<T> work, StartStop start_stop) {
  namespace asio = boost::asio;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto stop = std::make_shared<RaceStop>();
  // The caller's slot is free while it awaits the work through a slot of its own; it is cleared
  // again when the caller resumes.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) caller.assign([stop](asio::cancellation_type type) { stop->work.emit(type); });
  // The work is spawned, and its slot bound, before the stop's wait starts: a condition met at
  // once then still reaches the work. Work that ended inside the spawn (it never waited) starts
  // no wait: its value is kept either way, and a timer armed only to be cancelled costs calls.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [work_error, value] = co_await asio::async_initiate<decltype(token), void(std::exception_ptr, Captured<T>)>(
      [&](auto handler) {
        asio::co_spawn(ex, run_captured(std::move(work), stop),
                       asio::bind_cancellation_slot(stop->work.slot(), std::move(handler)));
        if (stop->work_ended) return;
        start_stop(ex, asio::bind_cancellation_slot(
                           stop->condition.slot(), asio::bind_executor(ex, [stop](boost::system::error_code ec, auto&&...) {
                             if (ec) return;
                             stop->met = true;
                             stop->work.emit(asio::cancellation_type::terminal);
                           })));
      },
      token);
  stop->condition.emit(asio::cancellation_type::terminal);
  RaceOutcome<T> result;
  result.work_error = work_error;
  result.value = std::move(value);
  result.stopped = stop->met;
  co_return result;
}

}  // namespace oxbrow::core::async::detail
