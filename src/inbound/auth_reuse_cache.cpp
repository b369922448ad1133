/*
 * Keeps a mutex-guarded hash table from client address to identity and time of authentication, and
 * answers whether an address authenticated recently enough. Reads and writes enter through lock(),
 * which empties the table if an earlier holder failed. lookup() drops an expired entry it meets,
 * while remember() makes room in a full table, first by a rate-limited prune and then by evicting
 * the oldest entry.
 */
#include "inbound/auth_reuse_cache.hpp"

#include <random>
#include <stdexcept>

#include "core/log.hpp"

namespace oxbrow::inbound {

namespace {

// Fixed the first time any cache needs it and never changed.
uint64_t nanos_since_reference(AuthReuseCache::TimePoint now) {
  // The first call gives 0 and last_prune_ns also starts at 0, so no prune comes until 30 s after
  // it: a pass at 31 s makes the next one due at 61 s.
  static const AuthReuseCache::TimePoint reference = now;
  if (now < reference) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - reference).count());
}

std::size_t random_seed() {
  std::random_device rd;
  return (static_cast<std::size_t>(rd()) << 32) ^ rd();
}

}  // namespace

std::size_t AuthReuseCache::IpHash::operator()(const core::IpAddr& ip) const noexcept {
  std::size_t h = seed;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 0x100000001b3ull; };
  if (ip.is_v4()) {
    for (uint8_t b : ip.to_v4().to_bytes()) mix(b);
  } else {
    for (uint8_t b : ip.to_v6().to_bytes()) mix(b);
    mix(0x06);
  }
  return h;
}

AuthReuseCache::AuthReuseCache(std::chrono::nanoseconds ttl, const core::Clock& clock, std::size_t capacity)
    : state_(State{Table(0, IpHash{random_seed()}), 0}), capacity_(capacity), ttl_(ttl), clock_(clock) {}

core::PoisonMutex<AuthReuseCache::State>::Guard AuthReuseCache::lock() {
  auto [guard, reset] = state_.lock_or_reset([](State& state) { state.entries.clear(); });
  if (reset) {
    OXBROW_WARN("oxbrow_server::accept",
                "auth reuse cache was poisoned; clearing it: poisoned lock: another task failed inside");
  }
  // A structured binding is not moved implicitly on return, so the guard needs the explicit move.
  return std::move(guard);
}

bool AuthReuseCache::expired(const Entry& e, TimePoint now) const noexcept {
  // A clock reading before the stamp counts as age 0. The comparison is strict: with a 60 s
  // time-to-live, an entry aged exactly 60 s is still live.
  const auto elapsed = now < e.authenticated_at ? std::chrono::nanoseconds(0) : now - e.authenticated_at;
  return elapsed > ttl_;
}

std::optional<ClientIdentity> AuthReuseCache::lookup(const core::IpAddr& ip) {
  auto state = lock();
  const auto it = state->entries.find(ip);
  if (it == state->entries.end()) return std::nullopt;
  if (expired(it->second, clock_.now())) {
    state->entries.erase(it);
    return std::nullopt;
  }
  return it->second.identity;
}

void AuthReuseCache::prune_if_due(State& state, TimePoint now) const {
  const uint64_t now_ns = nanos_since_reference(now);
  const uint64_t since = now_ns > state.last_prune_ns ? now_ns - state.last_prune_ns : 0;
  if (since < static_cast<uint64_t>(std::chrono::nanoseconds(kPruneInterval).count())) return;
  state.last_prune_ns = now_ns;
  std::erase_if(state.entries, [&](const auto& kv) { return expired(kv.second, now); });
}

void AuthReuseCache::remember(const core::IpAddr& ip, ClientIdentity identity) {
  auto state = lock();
  auto& entries = state->entries;
  const TimePoint now = clock_.now();
  if (entries.size() >= capacity_) prune_if_due(*state, now);
  // Tested again because the prune may have freed room. Replacing a present address needs no
  // eviction, and the empty test keeps erase() off end() when the capacity is 0. With capacity 2,
  // A stamped at 10 s and B at 5 s, adding C evicts B.
  if (entries.size() >= capacity_ && !entries.contains(ip) && !entries.empty()) {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->second.authenticated_at < oldest->second.authenticated_at) oldest = it;
    }
    entries.erase(oldest);
  }
  entries.insert_or_assign(ip, Entry{std::move(identity), now});
}

std::size_t AuthReuseCache::size() { return lock()->entries.size(); }

void AuthReuseCache::poison_for_tests() {
  try {
    auto state = state_.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace oxbrow::inbound
