/*
 * Keeps the free units and a queue of waiters in one mutex-guarded state, shared by the semaphore,
 * its permits and the pending deliveries. An acquire takes units at once if it can and otherwise
 * queues; units coming back, units added and a cancelled waiter each rerun the loop that grants
 * from the front. A grant subtracts the units under the lock and posts a delivery, which later
 * hands over the permit or, if a cancellation came in between, returns it.
 */
#include "core/async/semaphore.hpp"

#include <deque>
#include <mutex>

#include "core/async/detail/waiter.hpp"

namespace oxbrow::core::async {

using Acquire = detail::Waiter<Permit>;
using AcquirePtr = detail::WaiterPtr<Permit>;

struct SemaphoreAccess {
  static Permit make(std::shared_ptr<Permit::State> state, std::size_t units) {
    return Permit(std::move(state), units);
  }
};

struct Permit::State : std::enable_shared_from_this<Permit::State> {
  mutable std::mutex mutex;
  std::size_t available = 0;
  std::deque<AcquirePtr> waiters;

  // With the mutex held: grants to the head of the queue while it fits.
  void serve() {
    // Stops at the first waiter that does not fit, even if a later one would: with 2 available and
    // requests for 3 and 1 queued, neither is granted, so small requests cannot starve a large
    // one.
    while (!waiters.empty() && waiters.front()->amount <= available) {
      AcquirePtr waiter = std::move(waiters.front());
      waiters.pop_front();
      available -= waiter->amount;
      waiter->phase = Acquire::Phase::granted;
      // The permit exists from the grant on: if the delivery never runs (its executor is torn
      // down), destroying it still gives the units back.
      waiter->value = SemaphoreAccess::make(shared_from_this(), waiter->amount);
      detail::post_to(waiter, [self = shared_from_this(), waiter] { self->deliver(waiter); });
    }
  }

  void give_back(std::size_t units) {
    std::lock_guard lock(mutex);
    available += units;
    serve();
  }

  // On the waiter's executor.
  void deliver(const AcquirePtr& waiter) {
    bool cancelled = false;
    {
      std::lock_guard lock(mutex);
      waiter->phase = Acquire::Phase::finished;
      cancelled = waiter->cancel_requested;
    }
    Permit permit = std::move(*waiter->value);
    waiter->value.reset();
    if (cancelled) {
      // Needs the mutex unlocked, since release() reaches give_back(), which locks it again.
      permit.release();  // to the next waiter
      detail::invoke(*waiter, boost::asio::error::operation_aborted, Permit{});
    } else {
      detail::invoke(*waiter, {}, std::move(permit));
    }
  }

  void cancel(const AcquirePtr& waiter) {
    std::lock_guard lock(mutex);
    if (waiter->phase == Acquire::Phase::granted) {
      waiter->cancel_requested = true;
      return;
    }
    if (waiter->phase != Acquire::Phase::queued) return;
    std::erase(waiters, waiter);
    waiter->phase = Acquire::Phase::finished;
    detail::post_aborted(waiter);
    // The head may have been what held the others back.
    serve();
  }

  void start(std::size_t units, const AcquirePtr& waiter) {
    waiter->amount = units;
    std::lock_guard lock(mutex);
    waiters.push_back(waiter);
    detail::on_cancellation(waiter, shared_from_this());
    // Units may have come back between the failed try_acquire() and this lock; without serving
    // here the waiter could sleep beside free units.
    serve();
  }

  void abort_all() {
    std::lock_guard lock(mutex);
    // Granted waiters have already left the queue, so their deliveries still complete with a
    // permit.
    for (auto& waiter : waiters) {
      waiter->phase = Acquire::Phase::finished;
      detail::post_aborted(waiter);
    }
    waiters.clear();
  }
};

Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), units_(std::exchange(other.units_, 0)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  // The units held so far go back before the new ones are taken over; a self-move must skip that
  // or the permit would lose its own.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    units_ = std::exchange(other.units_, 0);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() noexcept {
  if (state_ && units_ != 0) {
    // Allocation-free apart from the wake-up of a waiter.
    try {
      state_->give_back(units_);
    } catch (...) {
    }
  }
  // With both members cleared, a repeated call, or the destructor after an explicit release,
  // returns nothing twice.
  units_ = 0;
  state_.reset();
}

Semaphore::Semaphore(std::size_t units) : state_(std::make_shared<Permit::State>()) {
  state_->available = units;
}

Semaphore::~Semaphore() { state_->abort_all(); }

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

std::optional<Permit> Semaphore::try_acquire(std::size_t units) {
  std::lock_guard lock(state_->mutex);
  if (!state_->waiters.empty() || state_->available < units) return std::nullopt;
  state_->available -= units;
  return SemaphoreAccess::make(state_, units);
}

boost::asio::awaitable<Permit> Semaphore::acquire(std::size_t units) {
  if (auto permit = try_acquire(units)) co_return std::move(*permit);
  auto op = detail::initiate<Permit>(
      [state = state_, units](const AcquirePtr& waiter) { state->start(units, waiter); });
  co_return co_await std::move(op);
}

void Semaphore::add_permits(std::size_t units) { state_->give_back(units); }

}  // namespace oxbrow::core::async
