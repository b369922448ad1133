/*
 * Brings vexo patterns into native rules. load_rule_file sends each line through cut_action and
 * add_pattern, which collect entries and diagnostics without stopping at a bad line;
 * translate_rule_file then decides which diagnostics become warnings and which refuse the file.
 * patterns_to_regex and pattern_match_alternatives build the expression and the match record from
 * patterns and compile nothing, so their input should have been checked beforehand.
 */
#include "vexo/regex_compat.hpp"

#include <fmt/format.h>

#include "config/pipeline/load_error.hpp"
#include "routing/regex.hpp"
#include "routing/rules_file.hpp"

namespace oxbrow::vexo {
namespace {

constexpr std::string_view kActionArrow = "->";

// "line N: action suffix 'A' is not part of ..." when the line has one; the pattern is what
// precedes the arrow.
std::string_view cut_action(std::string_view line, std::size_t number, RuleFile& file) {
  const auto arrow = line.find(kActionArrow);
  if (arrow == std::string_view::npos) return line;
  const auto action = routing::trim_unicode_white_space(line.substr(arrow + kActionArrow.size()));
  file.diagnostics.push_back(
      {number,
       fmt::format("line {}: action suffix '{}' is not part of vexo's regex-line format; using pattern only", number,
                   action),
       RuleDiagnosticKind::PartialLine});
  return routing::trim_unicode_white_space(line.substr(0, arrow));
}

// A pattern that fails to compile leaves an Error diagnostic and no entry. One that needs
// look-around leaves both an entry and a note, and the refusal is left to translate_rule_file.
void add_pattern(std::string_view pattern, std::size_t number, RuleFile& file) {
  auto compiled = compile_rule_pattern(pattern);
  if (!compiled) {
    file.diagnostics.push_back(
        {number, fmt::format("line {}: failed to compile regex '{}': {}", number, pattern, compiled.error().to_string()),
         RuleDiagnosticKind::Error});
    return;
  }
  const bool look_around = *compiled == CompiledPattern::LookAround;
  if (look_around) {
    file.diagnostics.push_back(
        {number,
         fmt::format("pattern '{}' was compiled with the look-around regex engine (Python-like features enabled)",
                     pattern),
         RuleDiagnosticKind::LookAroundBackend});
  }
  file.entries.push_back({*compiled, std::string(pattern), number, look_around});
}

}  // namespace

std::string PatternError::to_string() const {
  if (kind == Kind::TooLong) return fmt::format("pattern too long: {} bytes (max {})", length, kMaxRulePatternBytes);
  return fmt::format("failed to compile regex '{}': {}", pattern, error);
}

// The standard engine is tried first because native routing can run only that one. Falling back to
// look-around separates a valid but unusable pattern from a broken one, and the error kept is that
// of the second attempt.
core::Result<CompiledPattern, PatternError> compile_rule_pattern(std::string_view pattern) {
  // Counted in bytes and checked before compiling: 4096 bytes pass, 4097 do not. The error carries
  // the length and leaves the pattern out.
  if (pattern.size() > kMaxRulePatternBytes) {
    return core::unexpected(PatternError{PatternError::Kind::TooLong, pattern.size(), {}, {}});
  }
  if (routing::Regex::compile(pattern)) return CompiledPattern::Standard;
  auto look_around = routing::Regex::compile(pattern, routing::RegexEngine::LookAround);
  if (!look_around) {
    return core::unexpected(
        PatternError{PatternError::Kind::CompileFailed, pattern.size(), std::string(pattern), look_around.error()});
  }
  return CompiledPattern::LookAround;
}

core::Result<RuleFile, std::string> load_rule_file(const std::string& path) {
  auto text = config::read_whole_text_file(path, "rules");
  if (!text) return core::unexpected(fmt::format("failed to read '{}': {}", path, text.error().message()));
  RuleFile file{path, {}, {}};
  for (const auto& line : routing::rule_lines(*text)) {
    // Checked before adding, so a file with exactly 10000 accepted patterns passes and one more
    // line triggers the error. Lines that failed to compile do not count.
    if (file.entries.size() == kMaxRuleFileEntries) {
      file.diagnostics.push_back({line.number,
                                  fmt::format("rule file exceeds maximum of {} entries; remaining lines ignored",
                                              kMaxRuleFileEntries),
                                  RuleDiagnosticKind::Error});
      break;
    }
    // cut_action finishes before add_pattern starts, so a line's action note comes before its
    // compile diagnostics.
    add_pattern(cut_action(line.text, line.number, file), line.number, file);
  }
  return file;
}

core::Result<std::vector<std::string>, CompatError> translate_rule_file(const std::string& path,
                                                                        TranslationResult& notes) {
  auto file = load_rule_file(path);
  if (!file) {
    return core::unexpected(
        CompatError::config_validation(fmt::format("failed to load vexo rule file '{}': {}", path, file.error())));
  }
  // Stops at the first Error, but warnings from earlier diagnostics are already in notes by then.
  // A caller must expect notes to have grown even when the call fails.
  for (auto& d : file->diagnostics) {
    switch (d.kind) {
      case RuleDiagnosticKind::LookAroundBackend: notes.push_warning("rulefile-fancy-regex", std::move(d.message)); break;
      case RuleDiagnosticKind::PartialLine: notes.push_warning("rulefile-partial", std::move(d.message)); break;
      case RuleDiagnosticKind::Error:
        return core::unexpected(
            CompatError::config_validation(fmt::format("vexo rule file '{}' is invalid: {}", path, d.message)));
    }
  }
  std::vector<std::string> patterns;
  for (auto& entry : file->entries) {
    if (entry.look_around) {
      return core::unexpected(CompatError::config_validation(
          fmt::format("vexo rule file '{}' uses regex features unavailable in native routing", path)));
    }
    patterns.push_back(std::move(entry.pattern));
  }
  return patterns;
}

std::string patterns_to_regex(const std::vector<std::string>& patterns) {
  if (patterns.size() == 1) {
    std::string_view p = patterns.front();
    // The size test also keeps front() and back() off an empty pattern. "{abc}" gives "^(?:abc)",
    // which is anchored at the start only.
    if (p.size() > 1 && p.front() == '{' && p.back() == '}') p = p.substr(1, p.size() - 2);
    return fmt::format("^(?:{})", p);
  }
  // Each pattern gets its own group so that a "|" inside it stays local: "a" and "b|c" give
  // "^(?:(?:a)|(?:b|c))$", anchored at both ends. Braces are kept here, and an empty list gives
  // "^(?:)$", which matches just the empty string.
  std::string joined;
  for (const auto& p : patterns) {
    if (!joined.empty()) joined += '|';
    joined += fmt::format("(?:{})", p);
  }
  return fmt::format("^(?:{})$", joined);
}

// The transport is repeated in both alternatives, and the outer expression carries no condition
// besides any_of.
NativeMatchExpr pattern_match_alternatives(std::string_view pattern, std::string_view transport) {
  NativeMatchExpr host;
  host.transport = std::string(transport);
  host.host_regex = std::string(pattern);
  NativeMatchExpr port;
  port.transport = std::string(transport);
  port.destination_port_regex = std::string(pattern);
  NativeMatchExpr any;
  any.any_of = {std::move(host), std::move(port)};
  return any;
}

}  // namespace oxbrow::vexo
