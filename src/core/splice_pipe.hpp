#pragma once
// The kernel pipe one spliced relay direction moves its bytes through.
//
// A pipe starts at the kernel's default size. A direction whose source has more to give than
// one pipe took is carrying a bulk stream, and a larger pipe moves the same bytes in fewer
// calls, so it is enlarged once, within the process's share of the user's pipe-page limit: past
// that limit the kernel would shrink every new pipe of the user, ours and other programs' alike.
// When the share is spent, or the kernel refuses, the pipe keeps the size it has.

#include <array>
#include <atomic>
#include <cstddef>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"

namespace oxbrow::core {

// Pages of enlarged pipes that may be held at once; shared by every relay of the process.
class PipePageBudget {
 public:
  // `limit_pages` 0: no limit.
  explicit PipePageBudget(std::size_t limit_pages) noexcept : limit_(limit_pages) {}
  PipePageBudget(const PipePageBudget&) = delete;
  PipePageBudget& operator=(const PipePageBudget&) = delete;

  // Half of the user's soft limit (/proc/sys/fs/pipe-user-pages-soft), read once; the other
  // half stays for default-size pipes and for the user's other programs.
  static PipePageBudget& process();

  bool take(std::size_t pages) noexcept;
  void give_back(std::size_t pages) noexcept;
  std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

class SplicePipe {
 public:
  // What a bulk stream's pipe grows to.
  static constexpr std::size_t kLargeBytes = 1 << 20;

  static Result<SplicePipe, IoError> open(PipePageBudget& budget = PipePageBudget::process());

  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&&) = delete;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  int read_end() const noexcept { return fds_[0]; }
  int write_end() const noexcept { return fds_[1]; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Enlarges the pipe to kLargeBytes when the budget has room and the kernel agrees; keeps its
  // size otherwise. Once is enough: later calls do nothing.
  void grow() noexcept;
  // Whether the pipe holds pages of its budget (it was enlarged).
  bool enlarged() const noexcept { return budget_pages_ != 0; }

 private:
  friend class PipePool;

  SplicePipe(std::array<int, 2> fds, std::size_t capacity, PipePageBudget& budget) noexcept
      : fds_(fds), capacity_(capacity), budget_(&budget) {}

  std::array<int, 2> fds_{-1, -1};
  std::size_t capacity_ = 0;
  PipePageBudget* budget_;
  std::size_t budget_pages_ = 0;  // what this pipe holds of the budget
  bool grown_ = false;
};

// Empty default-size pipes kept by one thread for its next spliced chunk: a short connection
// then makes and closes no pipe of its own, and a direction with nothing to move holds none.
// One pool per thread, so nothing is locked; a coroutine asks for its thread's pool afresh after
// every suspension, since it may resume elsewhere.
class PipePool {
 public:
  // Pipes kept idle at most; more are closed when given back.
  static constexpr std::size_t kKeep = 8;

  explicit PipePool(std::size_t keep = kKeep, PipePageBudget& budget = PipePageBudget::process());
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  static PipePool& this_thread();

  // A kept pipe, or a new one when none is kept.
  Result<SplicePipe, IoError> take();
  // `pipe` must be empty: every byte spliced into it has been spliced out. An enlarged pipe is
  // closed instead of kept, so that kept pipes hold none of the page budget.
  void give_back(SplicePipe pipe) noexcept;
  std::size_t idle() const noexcept { return idle_.size(); }

 private:
  std::size_t keep_;
  PipePageBudget* budget_;
  std::vector<SplicePipe> idle_;
};

}  // namespace oxbrow::core
