#include "core/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace oxbrow::core {
namespace {

// A buffer given back comes back to the next taker of its size, the newest first; other sizes
// get buffers of their own, and past its room the pool lets the oldest go.
TEST(BufferPool, HandsBackTheNewestBufferOfTheSizeAndKeepsOnlyItsRoom) {
  BufferPool pool;
  auto first = pool.take(64);
  auto second = pool.take(64);
  const uint8_t* first_at = first.get();
  const uint8_t* second_at = second.get();
  pool.give_back(std::move(first), 64);
  pool.give_back(std::move(second), 64);
  pool.give_back(nullptr, 64);
  EXPECT_EQ(pool.kept_bytes(), 128u);

  auto other = pool.take(32);
  EXPECT_NE(other.get(), first_at);
  EXPECT_NE(other.get(), second_at);
  EXPECT_EQ(pool.take(64).get(), second_at);
  EXPECT_EQ(pool.take(64).get(), first_at);
  EXPECT_EQ(pool.kept_bytes(), 0u);

  for (std::size_t i = 0; i < BufferPool::kKeep + 3; ++i) pool.give_back(pool.take(16 + i), 16 + i);
  std::size_t kept = 0;
  for (std::size_t i = 3; i < BufferPool::kKeep + 3; ++i) kept += 16 + i;
  EXPECT_EQ(pool.kept_bytes(), kept);
}

}  // namespace
}  // namespace oxbrow::core
