#pragma once
// What routing would do with a request and why, without connecting or reserving anything.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "routing/upstream.hpp"

namespace oxbrow::routing {

struct UpstreamExplanation {
  std::string id;
  HealthState health = HealthState::Unknown;
  bool eligible = false;
  uint64_t active = 0;
  uint64_t in_flight = 0;
};

using ExplainedUpstream = UpstreamExplanation;

struct RouteExplanation {
  std::string target;
  std::string listener;
  std::string protocol;
  std::string transport;
  std::optional<std::string> matched_rule;
  std::string action;
  std::optional<std::string> upstream_group;
  std::optional<std::string> scheduler;
  // Every member of the decided group, eligible or not.
  std::vector<UpstreamExplanation> eligible_upstreams;
  std::optional<std::string> selected_upstream;
  // The selected upstream's chain, credentials masked.
  std::optional<std::string> chain;
  uint64_t generation = 0;
};

}  // namespace oxbrow::routing
