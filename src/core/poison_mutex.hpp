#pragma once
// A mutex that owns the state it guards and marks itself poisoned when an exception unwinds
// through a holder: the state may then be half-updated. The next lock reports the mark so the
// caller can apply its recovery rule (reset the state, with a warning) and clear it.
//
//   auto guard = table.lock();
//   if (guard.poisoned()) { OXBROW_WARN(...); *guard = {}; guard.clear_poison(); }

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace oxbrow::core {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          exceptions_(other.exceptions_),
          poisoned_(other.poisoned_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      if (owner_ == nullptr) return;
      // More exceptions in flight than when the lock was taken: one is leaving this scope.
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
      owner_->mutex_.unlock();
    }

    // The state was poisoned when this guard took the lock (and the mark is not cleared yet).
    bool poisoned() const noexcept { return poisoned_; }
    void clear_poison() noexcept {
      poisoned_ = false;
      owner_->poisoned_.store(false, std::memory_order_release);
    }

    T& operator*() noexcept { return owner_->value_; }
    T* operator->() noexcept { return &owner_->value_; }
    const T& operator*() const noexcept { return owner_->value_; }
    const T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner)
        : owner_(&owner),
          exceptions_(std::uncaught_exceptions()),
          poisoned_(owner.poisoned_.load(std::memory_order_acquire)) {}

    PoisonMutex* owner_;
    int exceptions_;
    bool poisoned_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  [[nodiscard]] Guard lock() {
    mutex_.lock();
    return Guard(*this);
  }

  // Locks and, if the state is poisoned, calls `reset(state)` and clears the mark. Returns
  // the guard and whether a reset happened.
  template <class Reset>
  [[nodiscard]] std::pair<Guard, bool> lock_or_reset(Reset&& reset) {
    Guard guard = lock();
    const bool was_poisoned = guard.poisoned();
    if (was_poisoned) {
      reset(*guard);
      guard.clear_poison();
    }
    return {std::move(guard), was_poisoned};
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace oxbrow::core
