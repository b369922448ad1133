#pragma once
// Compilation of a validated document into the runtime model. Each step stops at its first
// error, an Invalid ConfigLoadError at a field path; nothing partly built is returned.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/compiled.hpp"
#include "config/pipeline/load_error.hpp"
#include "config/pipeline/value_syntax.hpp"
#include "config/records/config_file.hpp"
#include "core/result.hpp"

namespace oxbrow::config {

template <class T>
using CompileResult = core::Result<T, ConfigLoadError>;

// What compilation reads besides the records: environment variables named by `*_env` keys.
// Files (TLS material, the rules file) are read from the file system directly.
struct CompileEnv {
  EnvLookup env = process_env();
  // Off where the error goes to a caller who need not have read the files the document names
  // (route explanation): what was read out of them (a pattern, a PEM label) stays out of messages.
  bool quote_file_contents = true;
};

CompileResult<CompiledConfig> compile_config(const ConfigFile& config, const CompileEnv& env = {});

// ---- listeners ------------------------------------------------------------------------------

CompileResult<ListenerSpec> compile_listener(const ListenerConfig& listener, std::size_t position,
                                             const CompileEnv& env = {});
CompileResult<core::InboundProtocol> parse_inbound_protocol(std::string_view name);
// `password` becomes the effective password; `password_env` is dropped.
CompileResult<AuthConfig> compile_listener_auth(const std::string& entry_path, const AuthConfig& auth,
                                                const CompileEnv& env = {});
std::optional<ShadowsocksListenerConfig> merge_shadowsocks_settings(
    std::optional<ShadowsocksListenerConfig> shadowsocks, const ListenerConfig& listener);
CompileResult<UdpSettings> compile_listener_udp(const ListenerUdpConfig& udp,
                                                const std::vector<core::InboundProtocol>& protocols,
                                                const std::string& entry_path);

// ---- upstreams and groups -------------------------------------------------------------------

CompileResult<UpstreamSpec> compile_upstream(const UpstreamConfig& upstream);
CompileResult<std::vector<UpstreamGroupSpec>> compile_upstream_groups(const std::vector<UpstreamGroupConfig>& groups);

// ---- rules ----------------------------------------------------------------------------------

inline constexpr std::size_t kMaxMatchNodes = 100;

using GroupIdSet = std::set<std::string>;
GroupIdSet group_id_set(const std::optional<std::vector<UpstreamGroupConfig>>& groups);

CompileResult<CompiledRule> compile_rule(const RuleConfig& rule, const GroupIdSet& groups);
// Appends one rule per pattern line of the file, routed to the only group or direct.
CompileResult<void> compile_rules_file(const std::string& path, const GroupIdSet& groups,
                                       std::vector<CompiledRule>& rules, const CompileEnv& env = {});
CompileResult<routing::RouteAction> compile_default_action(const std::optional<RoutingConfig>& routing);
CompileResult<routing::Matcher> compile_match_expr(const MatchExprConfig& expr, std::size_t depth,
                                                   std::size_t& node_counter);
CompileResult<routing::Matcher> compile_leaf_matcher(const LeafMatcher& leaf);

// ---- admin and reverse tunnels --------------------------------------------------------------

CompileResult<AdminSettings> compile_admin(const AdminConfig& admin, const CompileEnv& env = {});
CompileResult<ReverseServerSpec> compile_reverse_server(const ReverseServerConfig& server, std::size_t position,
                                                        const CompileEnv& env = {});
// `listeners` are the service's, which a default_target_listener must name.
CompileResult<ReverseClientSpec> compile_reverse_client(const ReverseClientConfig& client, std::size_t position,
                                                        const std::vector<ListenerSpec>& listeners,
                                                        const CompileEnv& env = {});

}  // namespace oxbrow::config
