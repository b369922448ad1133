#pragma once
// The root record of a configuration document. An absent key is an absent field: an absent
// list is not an empty list, and an absent table is not a record with every field absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/records/admin.hpp"
#include "config/records/listener.hpp"
#include "config/records/reverse.hpp"
#include "config/records/root.hpp"
#include "config/records/rules.hpp"
#include "config/records/upstream.hpp"

namespace oxbrow::config {

struct ConfigFile {
  std::optional<std::uint32_t> version;
  std::optional<ProcessConfig> process;
  std::optional<TimeoutConfig> timeouts;
  std::optional<std::vector<ListenerConfig>> listeners;
  std::optional<std::vector<UpstreamConfig>> upstreams;
  std::optional<std::vector<UpstreamGroupConfig>> upstream_groups;
  std::optional<std::vector<RuleConfig>> rules;
  std::optional<std::string> rules_file;
  std::optional<RoutingConfig> routing;
  std::optional<AdminConfig> admin;
  std::optional<std::vector<ReverseServerConfig>> reverse_servers;
  std::optional<std::vector<ReverseClientConfig>> reverse_clients;

  bool operator==(const ConfigFile&) const = default;
};

}  // namespace oxbrow::config
