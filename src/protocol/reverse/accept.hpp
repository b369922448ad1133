#pragma once
// The accept step shared by the reverse servers' loops: the next connection or the stop, with
// a pause after an accept error so that a persistent one (out of descriptors) does not spin.

#include <chrono>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/tcp_listener.hpp"

namespace oxbrow::protocol::reverse {

inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// None once `stop` is cancelled. `report` logs each accept error before the pause.
template <class Report>
boost::asio::awaitable<std::optional<core::Accepted>> accept_or_stop(boost::asio::ip::tcp::acceptor& listener,
                                                                     const core::async::CancellationToken& stop,
                                                                     const core::Clock& clock, Report report) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto next = co_await (core::accept_next(listener, executor) || stop.wait_quietly());
    if (next.index() == 1) co_return std::nullopt;
    auto& accepted = std::get<0>(next);
    if (accepted) co_return std::move(*accepted);
    report(core::IoError::from_error_code(accepted.error()));
    const bool paused = co_await clock.sleep_until_quietly(core::deadline_after(clock, kAcceptErrorPause));
    if (!paused || stop.is_cancelled()) co_return std::nullopt;
  }
}

}  // namespace oxbrow::protocol::reverse
