/*
 * Assembles the runtime configuration section by section and returns at the first one that fails,
 * so with several faults the order here decides which is reported. Results are moved into one
 * output object that later steps read or extend: reverse clients are given the listeners already
 * stored there, and rules from a file are appended to the inline ones. Group ids are gathered
 * before either kind of rule is compiled, since both need them.
 */
#include "config/compile/compile.hpp"

namespace oxbrow::config {
namespace {

// Has no error path, so compile_config takes the result unchecked; absent keys leave the defaults
// of ProcessSettings.
ProcessSettings compile_process(const std::optional<ProcessConfig>& process) {
  ProcessSettings settings;
  if (!process) return settings;
  if (process->log_format) settings.log_format = *process->log_format;
  if (process->log_level) settings.log_level = *process->log_level;
  // Validation refuses an unparsable grace; compiled alone it keeps the default.
  if (process->shutdown_grace) {
    if (auto grace = parse_config_duration(*process->shutdown_grace)) settings.shutdown_grace = *grace;
  }
  return settings;
}

// An absent timeout keeps its default; one that is present must parse or compilation fails, unlike
// the shutdown grace above.
CompileResult<TimeoutSettings> compile_timeouts(const std::optional<TimeoutConfig>& timeouts) {
  TimeoutSettings settings;
  if (!timeouts) return settings;
  if (timeouts->handshake) {
    auto d = parse_config_duration(*timeouts->handshake);
    if (!d) return core::unexpected(std::move(d).error());
    settings.handshake = *d;
  }
  if (timeouts->connect) {
    auto d = parse_config_duration(*timeouts->connect);
    if (!d) return core::unexpected(std::move(d).error());
    settings.connect = *d;
  }
  return settings;
}

// Compiles each entry with `step`, which is given the entry and its position.
template <class Spec, class Record, class Step>
CompileResult<std::vector<Spec>> compile_each(const std::optional<std::vector<Record>>& records, Step step) {
  std::vector<Spec> specs;
  // An absent list compiles to an empty one, so the output does not tell the two apart.
  if (!records) return specs;
  specs.reserve(records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    auto spec = step((*records)[i], i);
    // The first bad entry ends the loop: with entries 0 to 3 and a fault in 1, entries 2 and 3 are
    // not compiled and the result for 0 is dropped.
    if (!spec) return core::unexpected(std::move(spec).error());
    specs.push_back(std::move(*spec));
  }
  return specs;
}

}  // namespace

CompileResult<CompiledConfig> compile_config(const ConfigFile& config, const CompileEnv& env) {
  CompiledConfig out;
  out.process = compile_process(config.process);

  auto timeouts = compile_timeouts(config.timeouts);
  if (!timeouts) return core::unexpected(std::move(timeouts).error());
  out.timeouts = *timeouts;

  auto listeners = compile_each<ListenerSpec>(
      config.listeners, [&](const ListenerConfig& l, std::size_t i) { return compile_listener(l, i, env); });
  if (!listeners) return core::unexpected(std::move(listeners).error());
  out.listeners = std::move(*listeners);

  auto upstreams = compile_each<UpstreamSpec>(
      config.upstreams, [](const UpstreamConfig& u, std::size_t) { return compile_upstream(u); });
  if (!upstreams) return core::unexpected(std::move(upstreams).error());
  out.upstreams = std::move(*upstreams);

  if (config.upstream_groups) {
    auto groups = compile_upstream_groups(*config.upstream_groups);
    if (!groups) return core::unexpected(std::move(groups).error());
    out.groups = std::move(*groups);
  }
  // Built from the records, not from out.groups, and only after the groups have compiled, so a
  // faulty group is reported before a rule that names it.
  const GroupIdSet group_ids = group_id_set(config.upstream_groups);

  auto rules = compile_each<CompiledRule>(
      config.rules, [&](const RuleConfig& r, std::size_t) { return compile_rule(r, group_ids); });
  if (!rules) return core::unexpected(std::move(rules).error());
  out.rules = std::move(*rules);
  if (config.rules_file) {
    // Must follow the assignment to out.rules, which would otherwise discard the appended rules;
    // file rules therefore come after the inline ones.
    if (auto file = compile_rules_file(*config.rules_file, group_ids, out.rules, env); !file) {
      return core::unexpected(std::move(file).error());
    }
  }

  auto default_action = compile_default_action(config.routing);
  if (!default_action) return core::unexpected(std::move(default_action).error());
  out.default_action = std::move(*default_action);

  if (config.admin) {
    auto admin = compile_admin(*config.admin, env);
    if (!admin) return core::unexpected(std::move(admin).error());
    out.admin = std::move(*admin);
  }

  auto servers = compile_each<ReverseServerSpec>(
      config.reverse_servers, [&](const ReverseServerConfig& s, std::size_t i) { return compile_reverse_server(s, i, env); });
  if (!servers) return core::unexpected(std::move(servers).error());
  out.reverse_servers = std::move(*servers);

  // Needs out.listeners filled, because the lambda hands that vector to the step by reference.
  auto clients = compile_each<ReverseClientSpec>(
      config.reverse_clients,
      [&](const ReverseClientConfig& c, std::size_t i) { return compile_reverse_client(c, i, out.listeners, env); });
  if (!clients) return core::unexpected(std::move(clients).error());
  out.reverse_clients = std::move(*clients);
  return out;
}

}  // namespace oxbrow::config
