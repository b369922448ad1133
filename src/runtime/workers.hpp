#pragma once
// The workers of a service: single-threaded io_contexts, each run by a thread of its own. A
// connection lives on one worker from accept to close, so nothing on its path needs a strand or
// crosses threads. Each worker counts the connections it holds, which the listeners read to
// spread new connections by load.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"
#include "core/result.hpp"

namespace oxbrow::runtime {

class WorkerPool {
  // Written by the worker's connections, read by every worker: a cache line of its own.
  struct alignas(64) Load {
    std::atomic<std::size_t> live{0};
    std::atomic<std::uint64_t> closed{0};
  };

 public:
  // `count` workers, at least one; their threads start at once.
  static core::Result<std::unique_ptr<WorkerPool>, core::IoError> start(std::size_t count, std::string_view thread_name);
  // Joins the workers (see join).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const noexcept { return workers_.size(); }
  boost::asio::any_io_executor executor(std::size_t index) const { return workers_[index]->io.get_executor(); }
  // The workers in turn, for a listener whose one socket hands its connections out (Unix,
  // transparent) and for service tasks that may run on any worker.
  boost::asio::any_io_executor next() const;

  // A connection counted on the worker it lives on until the occupant is dropped.
  class Occupant {
   public:
    Occupant() = default;
    Occupant(Occupant&& other) noexcept : worker_(std::exchange(other.worker_, nullptr)) {}
    Occupant& operator=(Occupant&& other) noexcept;
    ~Occupant() { leave(); }

   private:
    friend class WorkerPool;
    explicit Occupant(Load* worker) noexcept;
    void leave() noexcept;

    Load* worker_ = nullptr;
  };
  // Counts a connection on the worker that runs `executor`; an empty occupant where that is no
  // worker of this pool.
  Occupant occupy(const boost::asio::any_io_executor& executor) const;
  // The connections worker `index` holds now, and how many it has closed since it started (both
  // read without a lock, so only as fresh as the other threads have made them).
  std::size_t live(std::size_t index) const noexcept;
  std::uint64_t closed(std::size_t index) const noexcept;
  // Whether some other worker holds fewer connections than worker `index`.
  bool another_holds_fewer(std::size_t index) const noexcept;

  // Lets each worker run out of work, then joins its thread. Everything bound to the workers
  // must have been told to end before: a worker returns only once nothing is left on it.
  void join();

 private:
  struct Worker {
    // First, so that it outlives the connections the event loop still holds when it goes.
    Load load;
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep;
    std::thread thread;
  };
  WorkerPool() = default;

  std::vector<std::unique_ptr<Worker>> workers_;
  mutable std::atomic<std::size_t> turn_{0};
};

// Names the calling thread, cut to the 15 bytes Linux keeps.
void set_thread_name(std::string_view name);

// The worker count of a service asked for 0: one per processor.
std::size_t default_worker_count() noexcept;

}  // namespace oxbrow::runtime
