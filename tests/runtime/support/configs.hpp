/*
 * Builders that fill in the few fields a runtime test needs and return the spec by value, so the
 * caller can edit it before starting a service. Fields not set here keep the defaults of their
 * types.
 */
#pragma once
// Compiled configurations for runtime tests, built in code so each test shows what it changes.

#include <string>
#include <vector>

#include "config/compiled.hpp"

namespace oxbrow::runtime::testing {

// Port 0 lets the kernel pick a free port, so a test must read the bound port from the running
// service.
inline config::ListenerSpec listener(std::string name, std::string bind = "127.0.0.1:0",
                                     std::vector<core::InboundProtocol> protocols = {core::InboundProtocol::Http,
                                                                                     core::InboundProtocol::Socks5}) {
  config::ListenerSpec spec;
  spec.name = std::move(name);
  spec.bind = std::move(bind);
  spec.protocols = std::move(protocols);
  return spec;
}

inline config::UpstreamSpec upstream(std::string id, std::string host = "127.0.0.1", uint16_t port = 1080) {
  config::UpstreamSpec spec;
  spec.id = std::move(id);
  core::Hop hop;
  hop.protocols = {core::ProtocolKind::Socks5};
  hop.endpoint = {std::move(host), port};
  // The chain gets exactly one hop, spoken to over SOCKS5.
  spec.chain.hops.push_back(std::move(hop));
  return spec;
}

inline config::UpstreamGroupSpec group(std::string id, std::vector<std::string> members) {
  config::UpstreamGroupSpec spec;
  spec.id = routing::share_text(id);
  spec.members = std::move(members);
  return spec;
}

inline config::CompiledRule rule_to_group(std::string id, std::string group_id) {
  return config::CompiledRule{routing::share_text(id), routing::Matcher::always(),
                              routing::RouteAction::upstream_group(routing::UpstreamGroupId(group_id))};
}

inline config::CompiledConfig one_listener(std::string bind = "127.0.0.1:0") {
  config::CompiledConfig config;
  config.listeners.push_back(listener("a", std::move(bind)));
  return config;
}

}  // namespace oxbrow::runtime::testing
