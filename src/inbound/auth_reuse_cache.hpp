#pragma once
// Per-client-IP memory of recent successful proxy authentications: a client that proved its
// credentials within the time-to-live may connect again without them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/ip.hpp"
#include "core/poison_mutex.hpp"
#include "inbound/identity.hpp"

namespace oxbrow::inbound {

class AuthReuseCache {
 public:
  using TimePoint = core::Clock::time_point;
  static constexpr std::size_t kCapacity = 4096;
  // At most one pass over the table for expired entries per this interval.
  static constexpr std::chrono::seconds kPruneInterval{30};

  // `clock` must outlive the cache.
  explicit AuthReuseCache(std::chrono::nanoseconds ttl, const core::Clock& clock = core::steady_clock(),
                          std::size_t capacity = kCapacity);

  // The identity remembered for `ip` when it is not older than the time-to-live; an expired
  // entry is removed. A lookup does not renew the entry.
  std::optional<ClientIdentity> lookup(const core::IpAddr& ip);
  // Stamps `identity` for `ip` with the current instant, replacing an older entry; a full table
  // drops expired entries (rate-limited) and then its oldest entry.
  void remember(const core::IpAddr& ip, ClientIdentity identity);

  std::size_t size();
  // Leaves the lock poisoned, as a holder that failed inside it would.
  void poison_for_tests();

 private:
  struct Entry {
    ClientIdentity identity;
    TimePoint authenticated_at;
  };
  struct IpHash {
    std::size_t seed = 0;
    std::size_t operator()(const core::IpAddr& ip) const noexcept;
  };
  using Table = std::unordered_map<core::IpAddr, Entry, IpHash>;
  struct State {
    Table entries;
    uint64_t last_prune_ns = 0;
  };

  // Locks the state; a poisoned lock starts over from an empty table, with a warning.
  core::PoisonMutex<State>::Guard lock();
  bool expired(const Entry& e, TimePoint now) const noexcept;
  void prune_if_due(State& state, TimePoint now) const;

  core::PoisonMutex<State> state_;
  std::size_t capacity_;
  std::chrono::nanoseconds ttl_;
  const core::Clock& clock_;
};

}  // namespace oxbrow::inbound
