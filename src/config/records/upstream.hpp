/*
 * Holds outbound proxies and the groups that list them, as plain data with no checks. A proxy
 * carries its optional health and HTTP/2 settings by value, while a group has only strings in its
 * member list, so nothing here ensures that a listed name exists. Intervals and timeouts stay as
 * text, and counts and sizes are numbers.
 */
#pragma once
// Records of the `upstreams` and `upstream_groups` lists.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oxbrow::config {

struct HealthConfigToml {
  std::optional<std::string> mode;
  std::optional<std::string> interval;
  std::optional<std::string> timeout;
  std::optional<std::uint32_t> failures_to_unhealthy;
  std::optional<std::uint32_t> successes_to_healthy;
  std::optional<std::string> initial_state;

  bool operator==(const HealthConfigToml&) const = default;
};

struct H2UpstreamConfig {
  std::optional<std::uint32_t> max_concurrent_streams;
  std::optional<std::uint32_t> pool_size;
  std::optional<std::string> idle_timeout;
  std::optional<std::string> keepalive_interval;
  std::optional<std::string> keepalive_timeout;
  std::optional<std::uint32_t> stream_receive_window;
  std::optional<std::uint32_t> connection_receive_window;
  std::optional<std::uint32_t> max_frame_size;
  std::optional<std::uint32_t> max_header_list_size;

  bool operator==(const H2UpstreamConfig&) const = default;
};

struct UpstreamConfig {
  std::string id;
  std::string uri;  // a proxy URI chain, parsed at compilation
  std::optional<HealthConfigToml> health;
  std::optional<H2UpstreamConfig> h2;

  bool operator==(const UpstreamConfig&) const = default;
};

struct UpstreamGroupConfig {
  std::string id;
  std::optional<std::string> scheduler;
  // Order and duplicates are kept, and equality depends on both: {a, b} differs from {b, a}.
  std::vector<std::string> members;
  std::optional<std::string> fallback;

  bool operator==(const UpstreamGroupConfig&) const = default;
};

}  // namespace oxbrow::config
