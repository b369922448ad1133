#pragma once
// Runs an awaitable with a time limit. The result tells a time-out apart from the work's own
// outcome; a value the work produced is returned even when the deadline passed at the same
// moment, so a race never loses it.

#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace oxbrow::core::async {

struct TimedOut {
  std::string to_string() const { return "timed out"; }
  friend bool operator==(const TimedOut&, const TimedOut&) = default;
};

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> run_captured(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

inline boost::asio::awaitable<bool> run_captured(boost::asio::awaitable<void> work) {
  co_await std::move(work);
  co_return true;
}

}  // namespace detail

// The work's value, or TimedOut when `deadline` came first and the work ended without one.
// An exception of the work (other than its cancellation by the deadline) is rethrown, and so
// is the cancellation of the caller. `clock` must outlive the call.
template <class T>
boost::asio::awaitable<Result<T, TimedOut>> with_deadline(Clock::time_point deadline,
                                                          boost::asio::awaitable<T> work,
                                                          const Clock& clock = steady_clock()) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::run_captured(std::move(work)), asio::deferred),
      asio::co_spawn(ex, clock.sleep_until(deadline), asio::deferred));
  auto outcome = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::exception_ptr work_error = std::get<1>(outcome);
  std::exception_ptr timer_error = std::get<3>(outcome);
  if (!work_error) {
    if constexpr (std::is_void_v<T>) {
      co_return Result<T, TimedOut>{};
    } else {
      co_return std::move(*std::get<2>(outcome));
    }
  }
  if (!timer_error) co_return unexpected(TimedOut{});
  std::rethrow_exception(work_error);
}

template <class T>
boost::asio::awaitable<Result<T, TimedOut>> with_timeout(Clock::duration timeout,
                                                         boost::asio::awaitable<T> work,
                                                         const Clock& clock = steady_clock()) {
  return with_deadline(clock.now() + timeout, std::move(work), clock);
}

}  // namespace oxbrow::core::async
