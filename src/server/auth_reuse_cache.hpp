#pragma once
// Per-client-IP memory of recent successful proxy authentications: a client that proved its
// credentials within the time-to-live may connect again without them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/ip.hpp"
#include "server/identity.hpp"

namespace oxbrow::server {

class AuthReuseCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The clock seam; tests drive expiry without waiting.
  using Clock = std::function<TimePoint()>;
  static constexpr std::size_t kCapacity = 4096;
  // At most one pass over the table for expired entries per this interval.
  static constexpr std::chrono::seconds kPruneInterval{30};

  explicit AuthReuseCache(std::chrono::nanoseconds ttl, Clock clock = &std::chrono::steady_clock::now,
                          std::size_t capacity = kCapacity);

  // The identity remembered for `ip` when it is not older than the time-to-live; an expired
  // entry is removed. A lookup does not renew the entry.
  std::optional<ClientIdentity> lookup(const core::IpAddr& ip);
  // Stamps `identity` for `ip` with the current instant, replacing an older entry; a full table
  // drops expired entries (rate-limited) and then its oldest entry.
  void remember(const core::IpAddr& ip, ClientIdentity identity);

  std::size_t size() const;
  // Marks the lock as left behind by a failed holder, as an exception inside it would.
  void poison_for_tests();

 private:
  struct Entry {
    ClientIdentity identity;
    TimePoint authenticated_at;
  };
  struct IpHash {
    std::size_t seed;
    std::size_t operator()(const core::IpAddr& ip) const noexcept;
  };
  class Guard;

  bool expired(const Entry& e, TimePoint now) const noexcept;
  void prune_if_due(TimePoint now);

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::unordered_map<core::IpAddr, Entry, IpHash> entries_;
  std::size_t capacity_;
  uint64_t last_prune_ns_ = 0;
  std::chrono::nanoseconds ttl_;
  Clock clock_;
};

}  // namespace oxbrow::server
