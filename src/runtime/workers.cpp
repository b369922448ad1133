/*
 * Runs a fixed set of event loops, one thread to each, and keeps a count of the connections held
 * on each. WorkerPool::start builds the pool, callers place work through an executor, and occupy
 * ties a connection to its worker's counters until the Occupant is dropped. The counters and the
 * turn are relaxed atomics: they steer placement and order no other memory. Teardown goes through
 * join, which must finish before the workers are destroyed.
 */
#include "runtime/workers.hpp"

#include <algorithm>
#include <string>

#include <pthread.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace oxbrow::runtime {

core::Result<std::unique_ptr<WorkerPool>, core::IoError> WorkerPool::start(std::size_t count,
                                                                           std::string_view thread_name) {
  // Owned from here on, so an early return destroys the pool, and its destructor joins the workers
  // already started.
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  const std::string name(thread_name);
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
      auto worker = std::make_unique<Worker>();
      // The work guard must exist before the thread starts; without it run() would return at once
      // on an idle loop.
      worker->keep.emplace(worker->io.get_executor());
      // A timer makes the event loop's own descriptors (its epoll set, interrupter and timer)
      // now, so that the first connection a worker serves does not pay for them.
      { const boost::asio::steady_timer make_loop(worker->io); }
      worker->thread = std::thread([io = &worker->io, name] {
        set_thread_name(name);
        io->run();
      });
      pool->workers_.push_back(std::move(worker));
    }
  } catch (const boost::system::system_error& e) {
    return core::unexpected(core::IoError::from_error_code(e.code()));
  } catch (const std::system_error& e) {
    return core::unexpected(core::IoError::from_errno(e.code().value()));
  }
  return pool;
}

WorkerPool::~WorkerPool() { join(); }

boost::asio::any_io_executor WorkerPool::next() const {
  // With 4 workers, turns 0 to 5 give workers 0, 1, 2, 3, 0, 1.
  return executor(turn_.fetch_add(1, std::memory_order_relaxed) % workers_.size());
}

WorkerPool::Occupant::Occupant(Load* worker) noexcept : worker_(worker) {
  if (worker_ != nullptr) worker_->live.fetch_add(1, std::memory_order_relaxed);
}

WorkerPool::Occupant& WorkerPool::Occupant::operator=(Occupant&& other) noexcept {
  if (this != &other) {
    leave();
    worker_ = std::exchange(other.worker_, nullptr);
  }
  return *this;
}

void WorkerPool::Occupant::leave() noexcept {
  if (worker_ == nullptr) return;
  worker_->closed.fetch_add(1, std::memory_order_relaxed);
  worker_->live.fetch_sub(1, std::memory_order_relaxed);
  worker_ = nullptr;
}

WorkerPool::Occupant WorkerPool::occupy(const boost::asio::any_io_executor& executor) const {
  // An executor is matched by the address of its io_context, which stays fixed because each Worker
  // has its own heap allocation.
  const boost::asio::execution_context* context = &boost::asio::query(executor, boost::asio::execution::context);
  for (const auto& worker : workers_) {
    if (context == &worker->io) return Occupant(&worker->load);
  }
  return Occupant();
}

std::size_t WorkerPool::live(std::size_t index) const noexcept {
  return workers_[index]->load.live.load(std::memory_order_relaxed);
}

std::uint64_t WorkerPool::closed(std::size_t index) const noexcept {
  return workers_[index]->load.closed.load(std::memory_order_relaxed);
}

bool WorkerPool::another_holds_fewer(std::size_t index) const noexcept {
  const std::size_t mine = live(index);
  // No count is below zero, so an idle worker needs no scan. With loads 3, 3 and 2, workers 0 and
  // 1 get true and worker 2 gets false; a tie is not fewer.
  if (mine == 0) return false;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (i != index && live(i) < mine) return true;
  }
  return false;
}

void WorkerPool::join() {
  // All guards go before the first join, so the workers wind down side by side. The joinable check
  // lets the destructor repeat an earlier join without harm.
  for (auto& worker : workers_) worker->keep.reset();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void set_thread_name(std::string_view name) {
  // The copy supplies the terminating NUL that a string_view may lack; pthread_setname_np refuses
  // a longer name instead of shortening it.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

// hardware_concurrency may return 0 when the count is unknown, which becomes 1 here.
std::size_t default_worker_count() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace oxbrow::runtime
