#include "server/auth_reuse_cache.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "server/listener_auth.hpp"

namespace oxbrow::server {
namespace {

using namespace std::chrono_literals;

// Starts at the real present, so every cache in the process agrees on where time begins.
core::ManualClock::time_point present() { return std::chrono::steady_clock::now(); }

core::IpAddr ip(uint32_t n) { return core::Ipv4Addr(n); }

TEST(AuthReuseCache, TtlBoundaryIsInclusive) {
  core::ManualClock clock(present());
  AuthReuseCache cache(10s, clock);
  cache.remember(ip(1), ClientIdentity::user("alice"));
  clock.advance(10s);
  EXPECT_EQ(cache.lookup(ip(1)), ClientIdentity::user("alice"));
  clock.advance(1ns);
  EXPECT_EQ(cache.lookup(ip(1)), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.lookup(ip(2)), std::nullopt);
}

TEST(AuthReuseCache, LookupDoesNotRenewButRememberDoes) {
  core::ManualClock clock(present());
  AuthReuseCache cache(10s, clock);
  cache.remember(ip(1), ClientIdentity::user("a"));
  clock.advance(6s);
  EXPECT_TRUE(cache.lookup(ip(1)));
  clock.advance(6s);
  EXPECT_FALSE(cache.lookup(ip(1)));
  cache.remember(ip(1), ClientIdentity::user("a"));
  clock.advance(6s);
  cache.remember(ip(1), ClientIdentity::user("b"));
  clock.advance(6s);
  EXPECT_EQ(cache.lookup(ip(1)), ClientIdentity::user("b"));
}

TEST(AuthReuseCache, FullTableEvictsTheOldest) {
  core::ManualClock clock(present());
  AuthReuseCache cache(1h, clock);
  for (uint32_t i = 0; i < AuthReuseCache::kCapacity; ++i) {
    cache.remember(ip(i), ClientIdentity::user_id("u"));
    clock.advance(1ms);
  }
  cache.remember(ip(5), ClientIdentity::user_id("again"));
  EXPECT_EQ(cache.size(), AuthReuseCache::kCapacity);
  EXPECT_TRUE(cache.lookup(ip(0)));
  cache.remember(ip(100000), ClientIdentity::user_id("new"));
  EXPECT_EQ(cache.size(), AuthReuseCache::kCapacity);
  EXPECT_FALSE(cache.lookup(ip(0)));
  EXPECT_TRUE(cache.lookup(ip(1)));
  EXPECT_TRUE(cache.lookup(ip(100000)));
}

TEST(AuthReuseCache, PruningIsRateLimited) {
  core::ManualClock clock(present());
  AuthReuseCache cache(1s, clock);
  for (uint32_t i = 0; i < AuthReuseCache::kCapacity; ++i) cache.remember(ip(i), ClientIdentity::user_id("u"));
  clock.advance(2s);
  // All expired, but no pass is due yet: only the single oldest entry gives way.
  cache.remember(ip(900000), ClientIdentity::user_id("n"));
  EXPECT_EQ(cache.size(), AuthReuseCache::kCapacity);
  // Past the pass interval however early another test fixed the process-wide reference.
  clock.advance(61s);
  cache.remember(ip(900001), ClientIdentity::user_id("n"));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(AuthReuseCache, PoisonedLockStartsOverOnce) {
  core::log::ScopedCapture capture;
  AuthReuseCache cache(1h);
  cache.remember(ip(1), ClientIdentity::user("a"));
  cache.poison_for_tests();
  EXPECT_EQ(cache.lookup(ip(1)), std::nullopt);
  cache.remember(ip(1), ClientIdentity::user("a"));
  EXPECT_TRUE(cache.lookup(ip(1)));
  const auto warnings =
      capture.with_message("auth reuse cache was poisoned; clearing it: poisoned lock: another task failed inside");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "oxbrow_server::accept");
}

TEST(AuthReuseCache, OnlyReuseListenersWithAKnownPeerUseIt) {
  auto cache = std::make_shared<AuthReuseCache>(1h);
  cache->remember(ip(1), ClientIdentity::user("a"));
  const auto plain = ListenerAuth::credentials(core::SecretString("a"), core::SecretString("b"));
  EXPECT_FALSE(lookup_for_listener(plain, ip(1)));
  EXPECT_FALSE(lookup_for_listener(ListenerAuth(), ip(1)));
  const auto reuse = ListenerAuth::credentials_with_reuse(core::SecretString("a"), core::SecretString("b"), cache);
  EXPECT_TRUE(lookup_for_listener(reuse, ip(1)));
  EXPECT_FALSE(lookup_for_listener(reuse, std::nullopt));
  remember_for_listener(plain, ip(2), ClientIdentity::user("x"));
  remember_for_listener(reuse, std::nullopt, ClientIdentity::user("x"));
  EXPECT_EQ(cache->size(), 1u);
  remember_for_listener(reuse, ip(2), ClientIdentity::user("x"));
  EXPECT_EQ(cache->size(), 2u);
}

}  // namespace
}  // namespace oxbrow::server
