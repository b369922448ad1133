#pragma once
// Races work against a stop condition (a deadline, an abort) and keeps both outcomes, so the
// caller can prefer a value the work produced even when the stop condition won the race.

#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oxbrow::core::async::detail {

// The work's value, as an optional so that any T can pass through co_spawn.
template <class T>
using Captured = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

template <class T>
boost::asio::awaitable<Captured<T>> run_captured(boost::asio::awaitable<T> work) {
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

// Runs both on the current executor until the first ends, then cancels the other and waits
// for it. Cancelling the caller cancels both. `stop` yields true when its condition is met and
// false when cancelled (a quiet wait), so the normal ending, where the work wins, throws nothing.
template <class T>
boost::asio::awaitable<RaceOutcome<T>> race(boost::asio::awaitable<T> work,
                                            boost::asio::awaitable<bool> stop) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, run_captured(std::move(work)), asio::deferred),
      asio::co_spawn(ex, std::move(stop), asio::deferred));
  auto outcome = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  RaceOutcome<T> result;
  result.work_error = std::get<1>(outcome);
  result.value = std::move(std::get<2>(outcome));
  result.stopped = !std::get<3>(outcome) && std::get<4>(outcome);
  co_return result;
}

}  // namespace oxbrow::core::async::detail
