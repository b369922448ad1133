#pragma once
// A counting semaphore whose waiters are served strictly in arrival order, with permits that
// own their units: a permit gives its units back when it is destroyed.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace oxbrow::core::async {

class Permit {
 public:
  Permit() noexcept = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  std::size_t units() const noexcept { return units_; }
  explicit operator bool() const noexcept { return units_ != 0; }
  // Gives the units back now.
  void release() noexcept;

  struct State;

 private:
  friend struct SemaphoreAccess;
  Permit(std::shared_ptr<State> state, std::size_t units) noexcept
      : state_(std::move(state)), units_(units) {}

  std::shared_ptr<State> state_;
  std::size_t units_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t units);
  // Waiters still queued end with operation_aborted; permits already out stay valid.
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  std::size_t available() const;
  std::size_t waiting() const;

  // Fails while anyone is queued, so it never overtakes a waiter.
  std::optional<Permit> try_acquire(std::size_t units = 1);

  // Waits its turn. Cancellation ends it with system_error(operation_aborted) and takes no
  // unit; units granted at the moment of the cancellation go back to the next waiter.
  boost::asio::awaitable<Permit> acquire(std::size_t units = 1);

  void add_permits(std::size_t units);

 private:
  std::shared_ptr<Permit::State> state_;
};

}  // namespace oxbrow::core::async
