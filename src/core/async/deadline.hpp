#pragma once
// Runs an awaitable with a time limit. The result tells a time-out apart from the work's own
// outcome; a value the work produced is returned even when the deadline passed at the same
// moment, so a race never loses it.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/detail/race.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"

namespace oxbrow::core::async {

struct TimedOut {
  std::string to_string() const { return "timed out"; }
  friend bool operator==(const TimedOut&, const TimedOut&) = default;
};

// The work's value, or TimedOut when `deadline` came first and the work ended without one.
// An exception of the work (other than its cancellation by the deadline) is rethrown, and so
// is the cancellation of the caller. `clock` must outlive the call.
template <class T>
boost::asio::awaitable<Result<T, TimedOut>> with_deadline(Clock::time_point deadline,
                                                          boost::asio::awaitable<T> work,
                                                          const Clock& clock = steady_clock()) {
  auto op = detail::race(std::move(work), [&clock, deadline](const boost::asio::any_io_executor& ex, auto handler) {
    clock.wait_until(ex, deadline, std::move(handler));
  });
  auto outcome = co_await std::move(op);
  if (!outcome.work_error) {
    if constexpr (std::is_void_v<T>) {
      co_return Result<T, TimedOut>{};
    } else {
      co_return std::move(*outcome.value);
    }
  }
  if (outcome.stopped) co_return unexpected(TimedOut{});
  std::rethrow_exception(outcome.work_error);
}

// The deadline is `timeout` after the moment the call is awaited.
template <class T>
boost::asio::awaitable<Result<T, TimedOut>> with_timeout(Clock::duration timeout,
                                                         boost::asio::awaitable<T> work,
                                                         const Clock& clock = steady_clock()) {
  auto op = with_deadline(deadline_after(clock, timeout), std::move(work), clock);
  co_return co_await std::move(op);
}

}  // namespace oxbrow::core::async
