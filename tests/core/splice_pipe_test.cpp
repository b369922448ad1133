#include "core/splice_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

namespace oxbrow::core {
namespace {

const std::size_t kLargePages = SplicePipe::kLargeBytes / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

std::size_t kernel_size(const SplicePipe& pipe) { return static_cast<std::size_t>(::fcntl(pipe.read_end(), F_GETPIPE_SZ)); }

// A full pipe grows only while the budget has room; otherwise it keeps the kernel's default size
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

}  // namespace
}  // namespace oxbrow::core
