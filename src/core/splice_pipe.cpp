/*
 * Lends non-blocking pipes from a per-thread pool and lets a busy one grow within a shared page
 * budget. PipePool::take() reuses an idle pipe or opens one; grow() reserves pages before asking
 * the kernel for the larger size. A pipe that holds pages returns them in its destructor, so
 * dropping it is enough to settle the account.
 */
#include "core/splice_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <utility>

namespace oxbrow::core {
namespace {

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t user_soft_limit_pages() {
  std::ifstream in("/proc/sys/fs/pipe-user-pages-soft");
  std::size_t pages = 0;
  if (in >> pages) return pages;
  return 0;
}

void close_both(const std::array<int, 2>& fds) noexcept {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

}  // namespace

PipePageBudget& PipePageBudget::process() {
  // A soft limit of 0 means none, and so does a budget of 0.
  static PipePageBudget budget([] {
    // Half of a soft limit of 1 rounds down to 0, which would read as no limit, hence the floor of
    // 1.
    const std::size_t soft = user_soft_limit_pages();
    return soft == 0 ? 0 : std::max<std::size_t>(1, soft / 2);
  }());
  return budget;
}

// A failed exchange reloads `used`, so the limit is checked again against the current count.
// Relaxed order suffices because the counter guards no other data.
bool PipePageBudget::take(std::size_t pages) noexcept {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (limit_ != 0 && used + pages > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + pages, std::memory_order_relaxed));
  return true;
}

void PipePageBudget::give_back(std::size_t pages) noexcept { used_.fetch_sub(pages, std::memory_order_relaxed); }

Result<SplicePipe, IoError> SplicePipe::open(PipePageBudget& budget) {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_NONBLOCK | O_CLOEXEC) != 0) return unexpected(IoError::from_errno(errno));
  const int size = ::fcntl(fds[0], F_GETPIPE_SZ);
  if (size <= 0) {
    // errno is saved first, as close() may overwrite it.
    const int error = errno;
    close_both(fds);
    return unexpected(IoError::from_errno(error));
  }
  return SplicePipe(fds, static_cast<std::size_t>(size), budget);
}

// The source is left with descriptors of -1 and no pages, so its destructor neither closes the
// pipe nor returns the pages a second time.
SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : fds_(std::exchange(other.fds_, {-1, -1})),
      capacity_(other.capacity_),
      budget_(other.budget_),
      budget_pages_(std::exchange(other.budget_pages_, 0)),
      grown_(other.grown_) {}

SplicePipe::~SplicePipe() {
  close_both(fds_);
  if (budget_pages_ != 0) budget_->give_back(budget_pages_);
}

void SplicePipe::grow() noexcept {
  if (grown_ || capacity_ >= kLargeBytes) return;
  // Set before the attempt, so a refusal is not retried on every later call. With 4096-byte pages,
  // the 1 MiB target costs 256 pages.
  grown_ = true;
  const std::size_t pages = kLargeBytes / page_size();
  if (!budget_->take(pages)) return;
  const int size = ::fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(kLargeBytes));
  if (size <= 0) {
    budget_->give_back(pages);
    return;
  }
  capacity_ = static_cast<std::size_t>(size);
  budget_pages_ = pages;
}

PipePool::PipePool(std::size_t keep, PipePageBudget& budget) : keep_(keep), budget_(&budget) { idle_.reserve(keep_); }

PipePool& PipePool::this_thread() {
  thread_local PipePool pool;
  return pool;
}

Result<SplicePipe, IoError> PipePool::take() {
  if (idle_.empty()) return SplicePipe::open(*budget_);
  SplicePipe pipe(std::move(idle_.back()));
  idle_.pop_back();
  return pipe;
}

// `pipe` is held by value, so the early return destroys it, closing both ends and returning its
// pages.
void PipePool::give_back(SplicePipe pipe) noexcept {
  if (pipe.enlarged() || pipe.budget_ != budget_ || idle_.size() >= keep_) return;
  // A kept pipe may grow again in its next use.
  pipe.grown_ = false;
  idle_.push_back(std::move(pipe));  // within the room reserved at construction: no allocation
}

}  // namespace oxbrow::core
