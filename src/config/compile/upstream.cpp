/*
 * Compiles upstream entries and upstream groups into specs. An upstream has its id checked and its
 * URI parsed into a chain of hops, then its optional health and h2 tables are laid over the
 * defaults. The first failure ends the work and is labelled with the upstream's id. Groups are
 * handled separately, and their member lists are copied as written, without a lookup among the
 * upstreams.
 */
#include <fmt/format.h>

#include "config/compile/common.hpp"
#include "config/compile/compile.hpp"
#include "routing/rules_file.hpp"
#include "uri/uri.hpp"

namespace oxbrow::config {
namespace {

using detail::fail;

// Only these exact lower-case names are known; the caller turns nullopt into an error that lists
// them.
std::optional<HealthState> initial_state_from_name(std::string_view name) {
  if (name == "unknown") return HealthState::Unknown;
  if (name == "healthy") return HealthState::Healthy;
  if (name == "unhealthy") return HealthState::Unhealthy;
  if (name == "disabled") return HealthState::Disabled;
  return std::nullopt;
}

// Failures carry the field inside the `health` table; the caller puts the upstream in front.
CompileResult<HealthConfig> compile_health(const HealthConfigToml& h) {
  // Starts from the defaults, and each key present overrides one of them. Zero is refused for both
  // thresholds when written, while an absent threshold keeps its default.
  HealthConfig health;
  if (h.interval) {
    auto d = parse_config_duration(*h.interval);
    if (!d) return core::unexpected(std::move(d).error());
    health.interval = d->to_chrono();
  }
  if (h.timeout) {
    auto d = parse_config_duration(*h.timeout);
    if (!d) return core::unexpected(std::move(d).error());
    health.timeout = d->to_chrono();
  }
  if (h.failures_to_unhealthy) {
    if (*h.failures_to_unhealthy == 0) return fail("health.failures_to_unhealthy", "must be greater than 0");
    health.failures_to_unhealthy = *h.failures_to_unhealthy;
  }
  if (h.successes_to_healthy) {
    if (*h.successes_to_healthy == 0) return fail("health.successes_to_healthy", "must be greater than 0");
    health.successes_to_healthy = *h.successes_to_healthy;
  }
  if (h.initial_state) {
    const auto state = initial_state_from_name(*h.initial_state);
    if (!state) {
      return fail("health.initial_state",
                  fmt::format("unknown state '{}', must be one of: unknown, healthy, unhealthy, disabled", *h.initial_state));
    }
    health.initial_state = *state;
  }
  return health;
}

// The target is written only on success. An absent value leaves the default there untouched, and a
// zero returns an error before the assignment.
CompileResult<void> set_positive(uint32_t& target, const std::optional<uint32_t>& value, const std::string& field) {
  if (!value) return {};
  if (*value == 0) return fail(field, "must be greater than 0");
  target = *value;
  return {};
}

// The order of the three loops decides which error is reported when several keys are wrong: stream
// and pool counts first, then durations, then windows and sizes.
CompileResult<H2Settings> compile_h2(const H2UpstreamConfig& h, const std::string& U) {
  H2Settings s;
  // Each tuple ties a destination in s to its source and to the key used in the error path. The
  // elements of one list must share a type, so durations need a loop of their own. A new key must
  // be paired with its own field on both sides.
  for (auto [target, value, key] : {std::tuple{&s.max_concurrent_streams, &h.max_concurrent_streams, "max_concurrent_streams"},
                                    std::tuple{&s.pool_size, &h.pool_size, "pool_size"}}) {
    if (auto r = set_positive(*target, *value, U + "." + key); !r) return core::unexpected(std::move(r).error());
  }
  for (auto [target, value, key] : {std::tuple{&s.idle_timeout, &h.idle_timeout, "idle_timeout"},
                                    std::tuple{&s.keepalive_interval, &h.keepalive_interval, "keepalive_interval"},
                                    std::tuple{&s.keepalive_timeout, &h.keepalive_timeout, "keepalive_timeout"}}) {
    // The current value behind target serves as the fallback, so an absent key writes the default
    // back.
    auto d = detail::duration_or(*value, *target, U + "." + key);
    if (!d) return core::unexpected(std::move(d).error());
    *target = *d;
  }
  for (auto [target, value, key] :
       {std::tuple{&s.stream_receive_window, &h.stream_receive_window, "stream_receive_window"},
        std::tuple{&s.connection_receive_window, &h.connection_receive_window, "connection_receive_window"},
        std::tuple{&s.max_frame_size, &h.max_frame_size, "max_frame_size"},
        std::tuple{&s.max_header_list_size, &h.max_header_list_size, "max_header_list_size"}}) {
    if (auto r = set_positive(*target, *value, U + "." + key); !r) return core::unexpected(std::move(r).error());
  }
  return s;
}

}  // namespace

CompileResult<UpstreamSpec> compile_upstream(const UpstreamConfig& upstream) {
  const std::string U = "upstream " + upstream.id;
  // Checked before the URI, so an entry with both a bad id and a bad URI reports the id.
  if (auto id = routing::check_upstream_id(upstream.id); !id) return fail(U, id.error());

  auto chain = uri::parse_chain(upstream.uri);
  if (!chain) return fail(U, invalid_upstream_uri(chain.error()));
  for (std::size_t i = 0; i < chain->hops.size(); ++i) {
    const auto& hop = chain->hops[i];
    // Only insecure hops matter here, and only if QUIC or HTTP/3 is among their protocols; an
    // insecure hop over other protocols passes. Hops are numbered from 0, so the second hop of
    // upstream "a" is reported as "upstream a hop 1".
    if (!hop.insecure) continue;
    for (auto p : hop.protocols) {
      if (p == core::ProtocolKind::Quic || p == core::ProtocolKind::Http3) {
        return fail(fmt::format("{} hop {}", U, i),
                    "insecure QUIC/H3 requires the insecure-quic feature; rebuild with --features insecure-quic");
      }
    }
  }

  UpstreamSpec spec;
  if (upstream.health) {
    auto health = compile_health(*upstream.health);
    // The error is rebuilt to put the upstream in front: "health.initial_state" becomes "upstream
    // a.health.initial_state". compile_h2 receives the prefix itself, so its errors are passed on
    // unchanged.
    if (!health) return fail(U + "." + health.error().field(), health.error().message());
    spec.health = *health;
  }
  if (upstream.h2) {
    auto h2 = compile_h2(*upstream.h2, U);
    if (!h2) return core::unexpected(std::move(h2).error());
    spec.h2 = *h2;
  }
  spec.id = upstream.id;
  // Moved only now, after the hop check has finished reading the chain.
  spec.chain = std::move(*chain);
  return spec;
}

// The specs keep the order of the groups in the document. An absent scheduler or fallback leaves
// the spec's own default, while an unknown name fails the whole list with the group's id.
CompileResult<std::vector<UpstreamGroupSpec>> compile_upstream_groups(const std::vector<UpstreamGroupConfig>& groups) {
  std::vector<UpstreamGroupSpec> specs;
  specs.reserve(groups.size());
  for (const auto& g : groups) {
    UpstreamGroupSpec spec;
    if (g.scheduler) {
      const auto kind = routing::scheduler_kind_from_text(*g.scheduler);
      if (!kind) return fail("group " + g.id, "unknown scheduler: " + *g.scheduler);
      spec.scheduler = *kind;
    }
    if (g.fallback) {
      const auto fallback = routing::group_fallback_from_text(*g.fallback);
      if (!fallback) return fail("group " + g.id, "unknown fallback: " + *g.fallback);
      spec.fallback = *fallback;
    }
    spec.id = routing::share_text(g.id);
    spec.members = g.members;
    specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace oxbrow::config
