#pragma once
// The phases of build_intermediates and the state they hand on, in the order they run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexo/translate/intermediates.hpp"

namespace oxbrow::vexo::translate {

inline constexpr const char* kLogTarget = "oxbrow_vexo_compat::translate::intermediates";

// One accepted upstream and the pattern that routes to it, if any.
struct RouteEntry {
  std::string upstream_id;
  std::optional<std::string> pattern;
  // "inline:" + index or "file:" + path.
  std::string source;
  uint64_t index = 0;
};

struct BuildState {
  const VexoArgs& args;
  Intermediates out;
  std::optional<std::string> scheduler;
  std::optional<std::string> health_interval;
  std::optional<NativeListenerTls> tls;
  std::vector<std::string> block_patterns;
  std::optional<std::string> last_udp_listener;
  bool reuse = false;
  std::vector<RouteEntry> tcp_routes;
  std::vector<RouteEntry> udp_routes;
};

using PhaseResult = core::Result<void, CompatError>;

PhaseResult apply_options(BuildState& state, const std::vector<VexoChain>& chains);
void translate_listeners(BuildState& state, const std::vector<VexoUri>& listeners,
                         const std::vector<VexoChain>& chains);
PhaseResult translate_udp_listener(BuildState& state);
PhaseResult translate_upstreams(BuildState& state, const std::vector<VexoChain>& chains);
PhaseResult translate_udp_upstreams(BuildState& state);
void build_routes(BuildState& state);

// The pattern a first hop's rule, raw query or rules file gives, with its source.
core::Result<RouteEntry, CompatError> route_entry(BuildState& state, std::string upstream_id, const VexoUri& first_hop,
                                                  uint64_t index);

// A password alone ("secret@host") parses with an empty user name, which names nobody.
inline bool has_user_name(const VexoUri& uri) { return uri.username && !uri.username->empty(); }

// "host:port" that reaches a local bind: a wildcard host becomes the loopback address.
std::string loopback_for_wildcard(const std::string& bind);

}  // namespace oxbrow::vexo::translate
