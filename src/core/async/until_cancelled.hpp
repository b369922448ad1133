#pragma once
// Runs work until a cancellation token fires. The result tells a cancellation apart from the
// work's own outcome; a value the work produced is returned even when the token fired at the
// same moment.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/async/detail/race.hpp"
#include "core/result.hpp"

namespace oxbrow::core::async {

struct Cancelled {
  std::string to_string() const { return "cancelled"; }
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};

// The work's value, or Cancelled when the token fired first and the work ended without one
// (the work is cancelled and waited for). Other exceptions of the work are rethrown.
template <class T>
boost::asio::awaitable<Result<T, Cancelled>> run_until_cancelled(CancellationToken token,
                                                                 boost::asio::awaitable<T> work) {
  auto op = detail::race(std::move(work), [token](const boost::asio::any_io_executor&, auto handler) {
      token.async_wait(std::move(handler));
    });
  auto outcome = co_await std::move(op);
  if (!outcome.work_error) {
    if constexpr (std::is_void_v<T>) {
      co_return Result<T, Cancelled>{};
    } else {
      co_return std::move(*outcome.value);
    }
  }
  if (outcome.stopped) co_return unexpected(Cancelled{});
  std::rethrow_exception(outcome.work_error);
}

}  // namespace oxbrow::core::async
