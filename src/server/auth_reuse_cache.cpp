/*
 * Keeps a mutex-guarded table from client address to identity and time of authentication. remember
 * writes entries and makes room when the table is full; lookup returns a copy and removes an entry
 * it finds too old. Both enter through Guard, which also recovers from an exception thrown while
 * the lock was held. Pruning works on nanoseconds counted from a reference instant shared by the
 * whole process.
 */
#include "server/auth_reuse_cache.hpp"

#include <exception>
#include <limits>
#include <random>

#include "core/log.hpp"

namespace oxbrow::server {

namespace {

using Clock = std::chrono::steady_clock;

// Fixed the first time any cache needs it and never changed.
uint64_t nanos_since_reference(AuthReuseCache::TimePoint now) {
  // The first call sets the reference to its own instant and so returns 0.
  static const AuthReuseCache::TimePoint reference = now;
  if (now < reference) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - reference).count();
  return static_cast<uint64_t>(elapsed);
}

std::size_t random_seed() {
  // random_device yields 32-bit values, so two draws fill the seed.
  std::random_device rd;
  return (static_cast<std::size_t>(rd()) << 32) ^ rd();
}

}  // namespace

// Holds the lock; a holder that unwinds by an exception leaves the table marked poisoned, and
// the next holder starts from an empty table.
class AuthReuseCache::Guard {
 public:
  // Exceptions already in flight are counted here, so a guard made during unwinding does not
  // poison the table unless a further one escapes.
  explicit Guard(AuthReuseCache& cache) : cache_(cache), lock_(cache.mutex_), exceptions_(std::uncaught_exceptions()) {
    if (cache_.poisoned_) {
      OXBROW_WARN("oxbrow_server::accept",
                  "auth reuse cache was poisoned; clearing it: poisoned lock: another task failed inside");
      cache_.entries_.clear();
      cache_.poisoned_ = false;
    }
  }
  ~Guard() {
    // The destructor body runs before lock_ is released, so the flag is written under the mutex.
    if (std::uncaught_exceptions() > exceptions_) cache_.poisoned_ = true;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  AuthReuseCache& cache_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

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

AuthReuseCache::AuthReuseCache(std::chrono::nanoseconds ttl, Clock clock, std::size_t capacity)
    : entries_(0, IpHash{random_seed()}), capacity_(capacity), ttl_(ttl), clock_(std::move(clock)) {}

bool AuthReuseCache::expired(const Entry& e, TimePoint now) const noexcept {
  const auto elapsed = now < e.authenticated_at ? std::chrono::nanoseconds(0) : now - e.authenticated_at;
  // With a time-to-live of 60 s, an entry aged exactly 60 s is still valid. A clock reading before
  // the stamp counts as age zero.
  return elapsed > ttl_;
}

std::optional<ClientIdentity> AuthReuseCache::lookup(const core::IpAddr& ip) {
  Guard guard(*this);
  const auto it = entries_.find(ip);
  if (it == entries_.end()) return std::nullopt;
  if (expired(it->second, clock_())) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.identity;
}

void AuthReuseCache::prune_if_due(TimePoint now) {
  const uint64_t now_ns = nanos_since_reference(now);
  const uint64_t since = now_ns > last_prune_ns_ ? now_ns - last_prune_ns_ : 0;
  // last_prune_ns_ starts at 0, the reference instant. Calls at 10 s, 31 s and 45 s after it prune
  // only at 31 s, since 45 - 31 = 14 s is under the interval.
  if (since < static_cast<uint64_t>(std::chrono::nanoseconds(kPruneInterval).count())) return;
  last_prune_ns_ = now_ns;
  std::erase_if(entries_, [&](const auto& kv) { return expired(kv.second, now); });
}

void AuthReuseCache::remember(const core::IpAddr& ip, ClientIdentity identity) {
  Guard guard(*this);
  const TimePoint now = clock_();
  if (entries_.size() >= capacity_) prune_if_due(now);
  // Replacing an address already present evicts nothing. The empty check matters for a capacity of
  // 0, where there is nothing to erase; such a cache holds one entry at a time.
  if (entries_.size() >= capacity_ && !entries_.contains(ip) && !entries_.empty()) {
    auto oldest = entries_.begin();
    // A linear scan under the lock, paid for each new address while the table stays full.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.authenticated_at < oldest->second.authenticated_at) oldest = it;
    }
    entries_.erase(oldest);
  }
  entries_.insert_or_assign(ip, Entry{std::move(identity), now});
}

std::size_t AuthReuseCache::size() const {
  // Takes the mutex without Guard, so a poisoned table is counted as it stands and not cleared.
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void AuthReuseCache::poison_for_tests() {
  std::lock_guard<std::mutex> lock(mutex_);
  poisoned_ = true;
}

}  // namespace oxbrow::server
