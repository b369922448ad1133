#include "core/splice_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

namespace oxbrow::core {
namespace {

const std::size_t kLargePages = SplicePipe::kLargeBytes / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

std::size_t kernel_size(const SplicePipe& pipe) { return static_cast<std::size_t>(::fcntl(pipe.read_end(), F_GETPIPE_SZ)); }

// A pipe grows only while the budget has room; otherwise it keeps the kernel's default size
// and still works.
TEST(SplicePipe, GrowsWithinItsBudgetAndKeepsItsSizeOtherwise) {
  struct Case {
    const char* name;
    std::size_t limit_pages;
    bool grows;
  };
  for (const Case c : {Case{"no limit", 0, true}, Case{"room for one", kLargePages, true},
                       Case{"too small", kLargePages - 1, false}}) {
    SCOPED_TRACE(c.name);
    PipePageBudget budget(c.limit_pages);
    auto pipe = SplicePipe::open(budget);
    ASSERT_TRUE(pipe);
    const std::size_t initial = pipe->capacity();
    EXPECT_EQ(kernel_size(*pipe), initial);
    pipe->grow();
    EXPECT_EQ(pipe->capacity(), c.grows ? SplicePipe::kLargeBytes : initial);
    EXPECT_EQ(kernel_size(*pipe), pipe->capacity());
    EXPECT_EQ(budget.used(), c.grows ? kLargePages : 0u);
    ASSERT_EQ(::write(pipe->write_end(), "ab", 2), 2);
    char got[2];
    ASSERT_EQ(::read(pipe->read_end(), got, 2), 2);
  }
}

TEST(SplicePipe, ClosingAGrownPipeGivesItsPagesBack) {
  PipePageBudget budget(kLargePages);
  std::optional<SplicePipe> first(*SplicePipe::open(budget));
  first->grow();
  auto second = SplicePipe::open(budget);
  ASSERT_TRUE(second);
  second->grow();
  EXPECT_LT(second->capacity(), SplicePipe::kLargeBytes);  // the budget is spent
  const int read_end = first->read_end();
  first.reset();
  EXPECT_EQ(::fcntl(read_end, F_GETFD), -1);  // closed
  EXPECT_EQ(budget.used(), 0u);
  auto third = SplicePipe::open(budget);
  third->grow();
  EXPECT_EQ(third->capacity(), SplicePipe::kLargeBytes);
}

// A given-back pipe is the next one taken; an enlarged one, or one past the pool's room, is
// closed instead, and the budget gets its pages back.
TEST(PipePool, KeepsEmptyDefaultPipesWithinItsRoom) {
  PipePageBudget budget(0);
  PipePool pool(1, budget);
  auto first = pool.take();
  auto second = pool.take();
  ASSERT_TRUE(first && second);
  const int kept = first->read_end();
  const int surplus = second->read_end();
  pool.give_back(std::move(*first));
  pool.give_back(std::move(*second));
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_EQ(::fcntl(surplus, F_GETFD), -1);

  auto again = pool.take();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read_end(), kept);
  EXPECT_EQ(pool.idle(), 0u);
  again->grow();
  ASSERT_TRUE(again->enlarged());
  pool.give_back(std::move(*again));
  EXPECT_EQ(pool.idle(), 0u);
  EXPECT_EQ(::fcntl(kept, F_GETFD), -1);
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace oxbrow::core
