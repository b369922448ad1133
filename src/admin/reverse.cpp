/*
 * Keeps the registered servers in a map behind one lock and copies them out on request.
 * Registering and taking a snapshot both lock, warn if the lock is poisoned, and then carry on
 * with the map as it stands.
 */
#include "admin/reverse.hpp"

#include <algorithm>
#include <string_view>

#include "core/log.hpp"

namespace oxbrow::admin {
namespace {

template <class Guard>
void warn_if_poisoned(const Guard& guard, std::string_view which) {
  if (!guard.poisoned()) return;
  OXBROW_WARN("oxbrow_admin::reverse", fmt::format("reverse registry {} lock was poisoned; recovering: poisoned lock: "
                                                   "another task failed inside",
                                                   which));
}

}  // namespace

void ReverseRegistry::register_server(ReverseRegistryEntry entry) {
  auto entries = entries_.lock();
  warn_if_poisoned(entries, "write");
  // The key is copied out first because the next line moves `entry`, its id pointer included. The
  // id must not be null.
  const std::string key = *entry.id;
  entries->insert_or_assign(key, std::move(entry));
}

std::vector<ReverseServerSnapshot> ReverseRegistry::snapshot() const {
  // The inner scope releases the lock before the sort, which works on copies only and so does not
  // hold up a registration.
  std::vector<ReverseServerSnapshot> out;
  {
    auto entries = entries_.lock();
    warn_if_poisoned(entries, "read");
    out.reserve(entries->size());
    for (const auto& [id, entry] : *entries) {
      const auto& stats = *entry.stats;
      out.push_back(ReverseServerSnapshot{id, entry.control_bind, stats.active_control.load(),
                                          stats.active_streams.load(), stats.pending_external.load(),
                                          stats.denied_bind.load(), stats.dropped_stream_limit.load(),
                                          stats.dropped_pending_limit.load()});
    }
  }
  // The hash map has no fixed order. Ids are its keys and therefore unique, so the result has no
  // ties.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

}  // namespace oxbrow::admin
