/*
 * Builds targets, requests, upstreams, groups and rules with short defaults, so that a test spells
 * out only what it is about. The pieces nest: make_upstream gets its chain from chain_to, and
 * make_group wraps finished upstreams together with a new scheduler.
 */
#pragma once
// Small builders shared by the routing tests.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hop.hpp"
#include "core/target_addr.hpp"
#include "routing/matcher.hpp"
#include "routing/table.hpp"
#include "routing/upstream.hpp"

namespace oxbrow::routing::testing {

// EXPECT is used because gtest's ASSERT macros work only in functions returning void. After a
// parse failure the test is marked failed and goes on with a default address.
inline core::TargetAddr target(std::string_view text) {
  auto parsed = core::TargetAddr::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(core::TargetAddr{});
}

inline core::TargetAddr domain_target(std::string name, uint16_t port) {
  return core::TargetAddr{core::TargetHost::domain(std::move(name)), port};
}

inline RouteRequest request_to(core::TargetAddr t, std::string_view listener = "main") {
  RouteRequest r;
  r.target = std::move(t);
  r.listener = listener;
  return r;
}

inline std::shared_ptr<const core::ProxyChain> chain_to(std::string host, uint16_t port) {
  core::Hop hop;
  hop.protocols = {core::ProtocolKind::Socks5};
  hop.endpoint = core::HopAddress{std::move(host), port};
  return std::make_shared<const core::ProxyChain>(core::ProxyChain{{hop}});
}

// state overrides the initial_state in config. id is copied, not moved, because the chain argument
// also reads it and the evaluation order of arguments is unspecified.
inline UpstreamPtr make_upstream(std::string id, HealthState state = HealthState::Unknown, bool enabled = true,
                                 HealthConfig config = {}) {
  config.initial_state = state;
  auto u = std::make_shared<Upstream>(id, chain_to(id + ".example", 1080), config, std::nullopt);
  u->enabled = enabled;
  return u;
}

inline UpstreamGroupEntry make_group(std::string_view id, std::vector<UpstreamPtr> members,
                                     SchedulerKind kind = SchedulerKind::RoundRobin,
                                     GroupFallback fallback = GroupFallback::Reject) {
  return UpstreamGroupEntry{UpstreamGroupId(id), new_scheduler(kind),
                            std::make_shared<const UpstreamList>(std::move(members)), kind, fallback};
}

// RouteRule is filled by position as action, matcher, ID, which differs from the parameter order
// here.
inline RouteRule rule(std::string_view id, Matcher matcher, RouteAction action) {
  return RouteRule{std::move(action), std::move(matcher), share_text(id)};
}

inline Matcher host_suffix(std::string_view suffix) { return Matcher(match::HostSuffix{share_text(suffix)}); }

}  // namespace oxbrow::routing::testing
