#pragma once
// The one way code reads steady time and waits for it, so tests can drive timeouts with a
// manual clock instead of sleeping.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace oxbrow::core {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const noexcept = 0;
  // Waits on the caller's executor until `deadline`. Cancellation (per operation, as with an
  // Asio timer) ends the wait with system_error(operation_aborted).
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) const = 0;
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
  boost::asio::awaitable<void> sleep_until(time_point deadline) const override;

  void advance(duration d);
  // Sleepers still waiting.
  std::size_t sleepers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace oxbrow::core
