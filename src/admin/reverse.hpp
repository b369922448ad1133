#pragma once
// The reverse-tunnel servers of a running service as the admin server sees them: each server's
// id, bound control address and shared counters, registered once its control listener is bound.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/poison_mutex.hpp"
#include "protocol/reverse/server_stats.hpp"

namespace oxbrow::admin {

struct ReverseRegistryEntry {
  // "a.b.c.d:port" or "[v6]:port".
  std::string control_bind;
  std::shared_ptr<const std::string> id;
  std::shared_ptr<const protocol::reverse::ReverseServerStats> stats;
};

struct ReverseServerSnapshot {
  std::string id;
  std::string control_bind;
  uint32_t active_control = 0;
  uint32_t active_streams = 0;
  uint32_t pending_external = 0;
  uint32_t denied_bind = 0;
  uint32_t dropped_stream_limit = 0;
  uint32_t dropped_pending_limit = 0;
};

class ReverseRegistry {
 public:
  // An entry with the same id replaces the earlier one. Entries stay until the registry goes.
  // A lock poisoned by a failed holder is warned about on every use and used as it is: each
  // map operation either happened whole or not at all.
  void register_server(ReverseRegistryEntry entry);
  // One item per entry, sorted by id; each counter is loaded on its own.
  std::vector<ReverseServerSnapshot> snapshot() const;

 private:
  mutable core::PoisonMutex<std::unordered_map<std::string, ReverseRegistryEntry>> entries_;
};

}  // namespace oxbrow::admin
