// The options that are not listener or upstream URIs: notes where vexo's behaviour has no
// native equivalent, and the settings later phases apply.

#include <array>
#include <utility>

#include <fmt/format.h>

#include "config/pipeline/load_error.hpp"
#include "core/log.hpp"
#include "vexo/redact.hpp"
#include "vexo/regex_compat.hpp"
#include "vexo/translate/phases.hpp"

namespace oxbrow::vexo::translate {
namespace {

struct SchedulerName {
  std::string_view short_name;
  std::string_view long_name;
  std::string_view native;
};

// Either vexo spelling selects the native value in the third column. The comparison is exact, so
// "RR" is not recognized.
constexpr std::array<SchedulerName, 4> kSchedulers = {{
    {"fa", "first_available", "first-available"},
    {"rr", "round_robin", "round-robin"},
    {"rc", "random_choice", "random"},
    {"lc", "least_connection", "least-connections"},
}};

// Looks at every hop of every chain, not just the first, and stops at the first h3 or quic token,
// as one is enough for the warning.
bool any_quic_hop(const std::vector<VexoChain>& chains) {
  for (const auto& chain : chains) {
    for (const auto& hop : chain.hops) {
      for (const auto& p : hop.protocols) {
        if (p == "h3" || p == "quic") return true;
      }
    }
  }
  return false;
}

// Makes at most one note per flag, however often it was given: a verbose count of 3 still gives a
// single note. It also stores two settings for later phases, the reuse flag and the last UDP
// listener.
void note_flags(BuildState& s, const std::vector<VexoChain>& chains) {
  const auto& a = s.args;
  auto& notes = s.out.notes;
  if (a.daemon) notes.push_unsupported("daemon", "--daemon mode requires the optional daemon compatibility feature");
  if (a.sys) {
    notes.push_warning("system-proxy",
                       "--sys applies the selected local HTTP or SOCKS5 listener and restores prior settings on shutdown");
  }
  if (a.auth) {
    notes.push_warning("auth-timeout",
                       fmt::format("--auth {}s enables vexo-compatible source-IP authentication reuse", a.auth->count()));
  }
  if (a.verbose_count > 0) {
    notes.push_warning("verbose-mode", fmt::format("vexo -v detected; set {}=debug for the equivalent verbose output",
                                                   core::log::kFilterEnvVar));
  }
  if (a.debug_count > 0) {
    notes.push_warning("debug-mode",
                       "vexo -d detected; Oxbrow enables debug-level default tracing, but does not reproduce Python "
                       "traceback semantics");
  }
  if (a.reuse) {
    notes.push_warning("reuse-port", "vexo --reuse enables SO_REUSEPORT on listener sockets (platform-dependent)");
  }
  s.reuse = a.reuse;
  if (any_quic_hop(chains)) {
    notes.push_warning("quic-insecure",
                       "vexo QUIC/H3 compatibility uses an explicit insecure certificate verifier; generated upstream "
                       "URIs keep certificate verification on, so the upstream needs a certificate this host trusts");
  }
  // Of several UDP listeners the last one is kept. The test is required, since back() on an empty
  // vector is undefined.
  if (!a.udp_listeners.empty()) s.last_udp_listener = a.udp_listeners.back();
}

// A whole rule file is joined into one regex, so it takes one slot in block_patterns and ends up
// as one block rule. The reader may add notes of its own; only its error stops the translation.
PhaseResult add_rule_file(BuildState& s, const std::string& path) {
  auto patterns = translate_rule_file(path, s.out.notes);
  if (!patterns) return core::unexpected(std::move(patterns).error());
  s.block_patterns.push_back(patterns_to_regex(*patterns));
  return {};
}

// An unrecognized name leaves the scheduler unset, and add_shared_group then falls back to
// first-available, which is what the warning announces.
void choose_scheduler(BuildState& s) {
  if (!s.args.scheduler) return;
  const auto& v = *s.args.scheduler;
  for (const auto& name : kSchedulers) {
    if (v == name.short_name || v == name.long_name) {
      s.scheduler = std::string(name.native);
      return;
    }
  }
  s.out.notes.push_warning("scheduler",
                           fmt::format("vexo scheduler '{}' is not recognized; using first-available", redact_vexo_text(v)));
}

void choose_health(BuildState& s) {
  if (!s.args.alive) return;
  const std::string v = redact_vexo_text(*s.args.alive);
  // The setting takes the option's own text with the unit added, so "30" becomes "30s"; the
  // redacted copy is for the message only.
  s.health_interval = *s.args.alive + "s";
  s.out.notes.push_warning(
      "alive-check", fmt::format("vexo -a {} (alive check interval) maps to oxbrow health probes; configure "
                                 "'health.interval' on each [[upstreams]] entry (e.g., interval = \"{}s\")",
                                 v, v));
}

// Splits at the first two commas: "a.pem,b.pem,c" gives the certificate a.pem and the key b.pem,
// and the rest is dropped. With no comma the whole text is the certificate and the key is left as
// constructed.
void read_tls_material(BuildState& s) {
  if (!s.args.ssl) return;
  const std::string_view text = *s.args.ssl;
  const auto comma = text.find(',');
  NativeListenerTls tls;
  tls.cert = std::string(text.substr(0, comma));
  if (comma != std::string_view::npos) {
    const auto rest = text.substr(comma + 1);
    tls.key = std::string(rest.substr(0, rest.find(',')));
  }
  s.tls = std::move(tls);
}

// A value in braces is an inline regex and any other value is the path of a rule file. The first
// failure ends the phase.
PhaseResult add_blocks(BuildState& s) {
  for (const auto& value : s.args.blocks) {
    // The size test comes first because front() and back() must not be called on an empty string.
    const bool braced = value.size() >= 2 && value.front() == '{' && value.back() == '}';
    if (!braced) {
      if (auto added = add_rule_file(s, value); !added) return added;
      continue;
    }
    // The group keeps an alternation under the anchor: {a|b} becomes ^(?:a|b), whereas ^a|b would
    // also match a "b" further on.
    std::string pattern = "^(?:" + value.substr(1, value.size() - 2) + ")";
    // Compiled only to report a bad pattern now; the text is what gets stored and later written to
    // the rule.
    if (auto compiled = compile_rule_pattern(pattern); !compiled) {
      return core::unexpected(CompatError::config_validation("block regex is invalid: " + compiled.error().to_string()));
    }
    s.block_patterns.push_back(std::move(pattern));
  }
  return {};
}

void note_pac_test_log(BuildState& s) {
  const auto& a = s.args;
  if (a.pac) {
    // Makes the path absolute: "proxy.pac" becomes "/proxy.pac", and a path that starts with a
    // slash is kept as it is.
    s.out.pac_path = a.pac->starts_with('/') ? *a.pac : "/" + *a.pac;
    s.out.pac_requested = true;
    s.out.notes.push_warning("pac-serving",
                             fmt::format("vexo --pac {} maps to the Oxbrow admin PAC path", redact_vexo_text(*a.pac)));
  }
  if (a.test) {
    s.out.notes.push_warning(
        "test-mode", fmt::format("vexo --test {} will run an upstream request and exit", redact_vexo_text(*a.test)));
  }
  // The same warning is repeated for each log file given.
  for (std::size_t i = 0; i < a.log_files.size(); ++i) {
    s.out.notes.push_warning("log-file",
                             "vexo --log detected; Oxbrow logs to stderr through its spdlog formatter; redirect stderr "
                             "with shell redirection for file logging");
  }
}

// Refuses ".." anywhere in the path, even inside a name such as "/a..b". The empty test must stay
// ahead of front().
bool is_safe_get_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find("..") == std::string_view::npos;
}

// A refused or unreadable value becomes a note; either way the warning follows.
void add_static_content(BuildState& s, const std::string& value) {
  // Only the first comma separates, so the file name may contain others: "/x,a,b" serves file
  // "a,b" at "/x".
  const auto comma = value.find(',');
  const std::string path = value.substr(0, comma);
  const std::string file = comma == std::string::npos ? std::string() : value.substr(comma + 1);
  const std::string shown = redact_vexo_text(value);
  if (comma == std::string::npos || !is_safe_get_path(path) || file.empty()) {
    s.out.notes.push_unsupported("get-file",
                                 fmt::format("--get value '{}' must be PATH,FILE with an absolute safe PATH", shown));
  } else if (auto body = config::read_whole_text_file(file, "content"); !body) {
    s.out.notes.push_unsupported("get-file",
                                 fmt::format("--get file '{}' could not be read: {}", file, body.error().message()));
  } else {
    s.out.static_content.push_back({path, std::move(*body)});
  }
  s.out.notes.push_warning("get-static-content", fmt::format("vexo --get {} is served as admin static content", shown));
}

}  // namespace

// Runs before the other phases, since they read the settings it stores. The order of the calls is
// also the order of the notes. Only rule files and block patterns can fail; the other steps record
// problems as notes and go on.
PhaseResult apply_options(BuildState& s, const std::vector<VexoChain>& chains) {
  note_flags(s, chains);
  // Rule files go in ahead of the block values, which fixes the numbering of the block rules: two
  // rule files and one block value give vexo-block-0, 1 and 2 in that order.
  for (const auto& path : s.args.rulefiles) {
    if (auto added = add_rule_file(s, path); !added) return added;
  }
  choose_scheduler(s);
  choose_health(s);
  read_tls_material(s);
  if (auto blocks = add_blocks(s); !blocks) return blocks;
  note_pac_test_log(s);
  for (const auto& value : s.args.gets) add_static_content(s, value);
  return {};
}

}  // namespace oxbrow::vexo::translate
