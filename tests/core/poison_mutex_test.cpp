/*
 * Exercises a mutex that owns its value and becomes poisoned when an exception unwinds through a
 * scope holding its guard. Guards live in short scopes or temporaries, because the same thread
 * locks the mutex again afterwards.
 */
#include "core/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace oxbrow::core {
namespace {

using Table = std::map<std::string, int>;

void update_then_fail(PoisonMutex<Table>& m) {
  auto guard = m.lock();
  (*guard)["half"] = 1;
  // The guard is still held here, so it is destroyed during unwinding, and the entry just written
  // stays in the table.
  throw std::runtime_error("failed midway");
}

TEST(PoisonMutex, AnExceptionLeavingAHolderPoisonsIt) {
  PoisonMutex<Table> m;
  { (*m.lock())["a"] = 1; }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_THROW(update_then_fail(m), std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  {
    auto guard = m.lock();
    ASSERT_TRUE(guard.poisoned());
    EXPECT_EQ(guard->count("half"), 1u) << "the half-done update is visible to the recovery";
    // Repair comes before clearing the mark, while the lock is still held, so no other holder sees
    // a half-done table marked as sound.
    guard->clear();
    guard.clear_poison();
    EXPECT_FALSE(guard.poisoned());
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_FALSE(m.lock().poisoned());
}

TEST(PoisonMutex, ExceptionsHandledInsideOrAlreadyInFlightDoNotPoison) {
  PoisonMutex<int> m(0);
  {
    auto guard = m.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
      *guard = 1;
    }
  }
  EXPECT_FALSE(m.is_poisoned());
  // A destructor that locks during the unwinding of an unrelated exception.
  struct LocksOnUnwind {
    PoisonMutex<int>& m;
    // This guard is created and destroyed within one unwinding, so no new exception begins while
    // it is held. The value goes from 1 to 2.
    ~LocksOnUnwind() { *m.lock() += 1; }
  };
  try {
    LocksOnUnwind l{m};
    throw std::runtime_error("unrelated");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.lock(), 2);
}

TEST(PoisonMutex, LockOrResetAppliesTheRecoveryOnce) {
  PoisonMutex<Table> m(Table{{"keep", 1}});
  EXPECT_THROW(update_then_fail(m), std::runtime_error);
  int resets = 0;
  {
    auto [guard, reset] = m.lock_or_reset([&](Table& t) {
      ++resets;
      t.clear();
    });
    EXPECT_TRUE(reset);
    EXPECT_TRUE(guard->empty());
  }
  {
    // The first call already cleared the mark; running this callback would make resets 2.
    auto [guard, reset] = m.lock_or_reset([&](Table&) { ++resets; });
    EXPECT_FALSE(reset);
  }
  EXPECT_EQ(resets, 1);
}

TEST(PoisonMutex, ExcludesConcurrentHolders) {
  PoisonMutex<long> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lasts until the end of the full expression, so the read and the write
      // of += share one lock.
      for (int i = 0; i < 10000; ++i) *m.lock() += 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*m.lock(), 40000);
}

}  // namespace
}  // namespace oxbrow::core
