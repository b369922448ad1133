#pragma once
// A time limit on work whose cancellation shows as a failed result rather than as nothing:
// a failure once the deadline has passed counts as the time-out it was.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async/deadline.hpp"
#include "core/clock.hpp"

namespace oxbrow::protocol::reverse {

// None when `limit` ran out first. `Outcome` tests true on success.
template <class Outcome>
boost::asio::awaitable<std::optional<Outcome>> within(core::Clock::duration limit, boost::asio::awaitable<Outcome> work,
                                                      const core::Clock& clock) {
  const auto deadline = core::deadline_after(clock, limit);
  auto bounded = co_await core::async::with_deadline(deadline, std::move(work), clock);
  if (!bounded || (!*bounded && clock.now() >= deadline)) co_return std::nullopt;
  co_return std::move(*bounded);
}

// As `within`, with no limit at all when `limit` is none (a handshake timeout turned off).
template <class Outcome>
boost::asio::awaitable<std::optional<Outcome>> within_limit(std::optional<core::Clock::duration> limit,
                                                            boost::asio::awaitable<Outcome> work,
                                                            const core::Clock& clock) {
  if (!limit) co_return co_await std::move(work);
  co_return co_await within(*limit, std::move(work), clock);
}

}  // namespace oxbrow::protocol::reverse
