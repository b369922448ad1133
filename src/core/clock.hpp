#pragma once
// The one way code reads steady time and waits for it, so tests can drive timeouts with a
// manual clock instead of sleeping.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace oxbrow::core {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  virtual ~Clock() = default;
  virtual time_point now() const noexcept = 0;
  // Completes `handler` on `ex` once `deadline` is reached, never inline. Its cancellation slot
  // (per operation, as with an Asio timer) ends the wait early with operation_aborted, as an
  // error code: a timer bound to an operation, with no exception and no spawned race.
  virtual void async_wait_until(const boost::asio::any_io_executor& ex, time_point deadline,
                                WaitHandler handler) const = 0;

  template <class Token>
  auto wait_until(const boost::asio::any_io_executor& ex, time_point deadline, Token&& token) const {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, ex, deadline](auto handler) { async_wait_until(ex, deadline, WaitHandler(std::move(handler))); },
        token);
  }

  // Waits on the caller's executor until `deadline`. Cancellation ends the wait with
  // system_error(operation_aborted).
  boost::asio::awaitable<void> sleep_until(time_point deadline) const;
  // As sleep_until, but true once `deadline` is reached and false when cancelled: for the losing
  // side of a race, which is cancelled on every normal ending and must not throw there.
  boost::asio::awaitable<bool> sleep_until_quietly(time_point deadline) const;
  boost::asio::awaitable<void> sleep_for(duration d) const;
};

// How far ahead a deadline stands when now + timeout cannot be represented: thirty years of
// 365 days, which bounds nothing in practice.
inline constexpr std::chrono::seconds kUnboundedTimeout{946'080'000};

// now + timeout, or now + kUnboundedTimeout when the sum would overflow.
Clock::time_point deadline_after(const Clock& clock, Clock::duration timeout) noexcept;

// The process's steady clock, backed by Asio timers.
const Clock& steady_clock() noexcept;

// A clock that moves only when told to; sleepers whose deadline is reached wake on their own
// executors. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1));
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point now() const noexcept override;
  void async_wait_until(const boost::asio::any_io_executor& ex, time_point deadline,
                        WaitHandler handler) const override;

  void advance(duration d);
  // Sleepers still waiting.
  std::size_t sleepers() const;
  // Waits asked for since the clock was made, those already woken or cancelled included: two
  // waits armed at the same time and one after the other look alike by their count alone.
  std::size_t waits_begun() const;
  // How far ahead the first sleeper wakes; none without sleepers.
  std::optional<duration> next_wake() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace oxbrow::core
