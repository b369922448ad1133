/*
 * Checks how the cache remembers authenticated identities by peer address, and how the listener
 * calls authenticate and remembered_identity read and fill it. The first tests drive the cache
 * directly through expiry, eviction, pruning and lock poisoning, moving a manual clock where age
 * matters. The later ones go through a ListenerAuth that shares the cache, so a successful
 * authenticate must show up as an entry and a failed one must not. Each test builds its own cache,
 * but the pruning schedule has a process-wide time reference, which is why manual clocks start at
 * the present.
 */
#include "inbound/auth_reuse_cache.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "inbound/listener_auth.hpp"

namespace oxbrow::inbound {
namespace {

using namespace std::chrono_literals;

// Starts at the real present, so every cache in the process agrees on where time begins.
core::ManualClock::time_point present() { return std::chrono::steady_clock::now(); }

core::IpAddr ip(uint32_t n) { return core::Ipv4Addr(n); }

TEST(AuthReuseCache, TtlBoundaryIsInclusive) {
  core::ManualClock clock(present());
  // The cache reads time from this clock, so each advance below ages the entries already stored.
  AuthReuseCache cache(10s, clock);
  cache.remember(ip(1), ClientIdentity::user("alice"));
  clock.advance(10s);
  EXPECT_EQ(cache.lookup(ip(1)), ClientIdentity::user("alice"));
  clock.advance(1ns);
  EXPECT_EQ(cache.lookup(ip(1)), std::nullopt);
  // The expired entry is gone from the table after the failed lookup, not merely hidden.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.lookup(ip(2)), std::nullopt);
}

TEST(AuthReuseCache, LookupDoesNotRenewButRememberDoes) {
  core::ManualClock clock(present());
  AuthReuseCache cache(10s, clock);
  cache.remember(ip(1), ClientIdentity::user("a"));
  clock.advance(6s);
  EXPECT_TRUE(cache.lookup(ip(1)));
  // The entry is now 12s old against a TTL of 10s; had the hit at 6s renewed it, its age would be
  // 6s and it would still be found.
  clock.advance(6s);
  EXPECT_FALSE(cache.lookup(ip(1)));
  cache.remember(ip(1), ClientIdentity::user("a"));
  clock.advance(6s);
  // Remembering at 18s replaces both the identity and the stamp, so the lookup at 24s sees an age
  // of 6s and the new name.
  cache.remember(ip(1), ClientIdentity::user("b"));
  clock.advance(6s);
  EXPECT_EQ(cache.lookup(ip(1)), ClientIdentity::user("b"));
}

TEST(AuthReuseCache, FullTableEvictsTheOldest) {
  core::ManualClock clock(present());
  AuthReuseCache cache(1h, clock);
  for (uint32_t i = 0; i < AuthReuseCache::kCapacity; ++i) {
    cache.remember(ip(i), ClientIdentity::user_id("u"));
    // The 1ms steps give each entry its own age, which makes ip(0) the one oldest entry.
    clock.advance(1ms);
  }
  // This address is already in the full table, so its entry is overwritten and nothing is evicted.
  cache.remember(ip(5), ClientIdentity::user_id("again"));
  EXPECT_EQ(cache.size(), AuthReuseCache::kCapacity);
  EXPECT_TRUE(cache.lookup(ip(0)));
  // A new address needs room, so ip(0) goes even though it was just looked up: eviction follows
  // the stamp, not the last use.
  cache.remember(ip(100000), ClientIdentity::user_id("new"));
  EXPECT_EQ(cache.size(), AuthReuseCache::kCapacity);
  EXPECT_FALSE(cache.lookup(ip(0)));
  EXPECT_TRUE(cache.lookup(ip(1)));
  EXPECT_TRUE(cache.lookup(ip(100000)));
}

TEST(AuthReuseCache, PruningIsRateLimited) {
  core::ManualClock clock(present());
  AuthReuseCache cache(1s, clock);
  // The clock stands still while the table fills, so 2s later each entry is past the 1s TTL.
  for (uint32_t i = 0; i < AuthReuseCache::kCapacity; ++i) cache.remember(ip(i), ClientIdentity::user_id("u"));
  clock.advance(2s);
  // All expired, but no pass is due yet: only the single oldest entry gives way.
  cache.remember(ip(900000), ClientIdentity::user_id("n"));
  EXPECT_EQ(cache.size(), AuthReuseCache::kCapacity);
  // Past the pass interval however early another test fixed the process-wide reference.
  clock.advance(61s);
  cache.remember(ip(900001), ClientIdentity::user_id("n"));
  // The pass clears the old table and ip(900000), by then 61s old, leaving the entry just added.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(AuthReuseCache, PoisonedLockStartsOverOnce) {
  // The capture is set up before the lock is poisoned so that it sees the warning.
  core::log::ScopedCapture capture;
  AuthReuseCache cache(1h);
  cache.remember(ip(1), ClientIdentity::user("a"));
  cache.poison_for_tests();
  // The first call after poisoning clears the table and misses; the next remember and lookup work
  // normally again.
  EXPECT_EQ(cache.lookup(ip(1)), std::nullopt);
  cache.remember(ip(1), ClientIdentity::user("a"));
  EXPECT_TRUE(cache.lookup(ip(1)));
  const auto warnings =
      capture.with_message("auth reuse cache was poisoned; clearing it: poisoned lock: another task failed inside");
  // A single warning across the three later calls shows that recovery also resets the poisoned
  // state.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "oxbrow_server::accept");
}

TEST(AuthReuseCache, OnlyReuseListenersWithAKnownPeerUseIt) {
  auto cache = std::make_shared<AuthReuseCache>(1h);
  cache->remember(ip(1), ClientIdentity::user("a"));
  // The same pair without a cache attached, so the entry for ip(1) must stay invisible through
  // this listener.
  const auto plain = ListenerAuth::credentials(core::SecretString("a"), core::SecretString("b"));
  EXPECT_FALSE(remembered_identity(plain, ip(1), OnReuse::Keep));
  EXPECT_FALSE(remembered_identity(ListenerAuth(), ip(1), OnReuse::Keep));
  const auto reuse = ListenerAuth::credentials_with_reuse(core::SecretString("a"), core::SecretString("b"), cache);
  EXPECT_TRUE(remembered_identity(reuse, ip(1), OnReuse::Keep));
  EXPECT_FALSE(remembered_identity(reuse, std::nullopt, OnReuse::Keep));
  const PresentedCredentials right{"a", "b"};
  EXPECT_TRUE(authenticate(plain, ip(2), right));
  EXPECT_TRUE(authenticate(reuse, std::nullopt, right));
  // Both calls passed without adding an entry: the first listener has no cache and the second call
  // has no peer address to use as a key.
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_TRUE(authenticate(reuse, ip(2), right));
  EXPECT_EQ(cache->size(), 2u);
}

// Only the exact pair passes, and only a pass writes the cache.
TEST(Authenticate, OnlyTheConfiguredPairPassesAndIsRemembered) {
  struct Case {
    const char* name;
    std::optional<PresentedCredentials> presented;
    bool passes;
  };
  const Case cases[] = {
      {"both right", PresentedCredentials{"alice", "s3cret"}, true},
      {"wrong password", PresentedCredentials{"alice", "s3creT"}, false},
      {"wrong user", PresentedCredentials{"alicE", "s3cret"}, false},
      {"prefix of the password", PresentedCredentials{"alice", "s3cre"}, false},
      {"password longer", PresentedCredentials{"alice", "s3cret!"}, false},
      {"empty pair", PresentedCredentials{"", ""}, false},
      {"nothing presented", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache per case, otherwise the entry from the passing first row would satisfy the
    // lookup in the failing ones.
    auto cache = std::make_shared<AuthReuseCache>(1h);
    const auto reuse =
        ListenerAuth::credentials_with_reuse(core::SecretString("alice"), core::SecretString("s3cret"), cache);
    const auto identity = authenticate(reuse, ip(7), c.presented);
    EXPECT_EQ(identity.has_value(), c.passes);
    EXPECT_EQ(cache->lookup(ip(7)).has_value(), c.passes);
    if (c.passes) {
      EXPECT_EQ(identity, ClientIdentity::user("alice"));
    }
  }
  // A listener without credentials has nothing to check against.
  EXPECT_FALSE(authenticate(ListenerAuth(), ip(7), PresentedCredentials{"alice", "s3cret"}));
}

// A lookup keeps the entry's age unless the protocol asks to renew it.
TEST(Authenticate, AHitIsStampedAgainOnlyWhenRenewed) {
  struct Case {
    OnReuse on_reuse;
    // Whether the entry is still found 12s after login, beyond the 10s TTL counted from the first
    // stamp.
    bool alive_after_first_ttl;
  };
  for (const Case c : {Case{OnReuse::Renew, true}, Case{OnReuse::Keep, false}}) {
    SCOPED_TRACE(c.on_reuse == OnReuse::Renew ? "renew" : "keep");
    core::ManualClock clock(present());
    auto cache = std::make_shared<AuthReuseCache>(10s, clock);
    const auto reuse =
        ListenerAuth::credentials_with_reuse(core::SecretString("alice"), core::SecretString("s3cret"), cache);
    ASSERT_TRUE(authenticate(reuse, ip(3), PresentedCredentials{"alice", "s3cret"}));
    clock.advance(6s);
    EXPECT_EQ(remembered_identity(reuse, ip(3), c.on_reuse), ClientIdentity::user("alice"));
    clock.advance(6s);
    // With Renew the stamp moved to 6s, so the age here is 6s and the entry lives; with Keep it is
    // 12s and has expired.
    EXPECT_EQ(remembered_identity(reuse, ip(3), OnReuse::Keep).has_value(), c.alive_after_first_ttl);
  }
}

}  // namespace
}  // namespace oxbrow::inbound
