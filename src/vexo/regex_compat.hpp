#pragma once
// vexo's regular expressions (a braced -b expression, rule files named by --rulefile, -b or
// "rules_file="): checked against both engines, loaded line by line with their problems as
// notes or refusals, and combined into the one expression a native rule carries. Native
// routing only has the standard engine, so a pattern that needs look-around is refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "vexo/error.hpp"
#include "vexo/native.hpp"
#include "vexo/warnings.hpp"

namespace oxbrow::vexo {

inline constexpr std::size_t kMaxRulePatternBytes = 4096;
inline constexpr std::size_t kMaxRuleFileEntries = 10000;

// Which engine a pattern compiled with: the standard one whenever it can.
enum class CompiledPattern { Standard, LookAround };

struct PatternError {
  enum class Kind { TooLong, CompileFailed };
  Kind kind = Kind::CompileFailed;
  std::size_t length = 0;
  std::string pattern;
  // The look-around engine's error.
  std::string error;
  // "pattern too long: N bytes (max 4096)" or "failed to compile regex 'P': E".
  std::string to_string() const;
};

struct RuleEntry {
  CompiledPattern compiled = CompiledPattern::Standard;
  std::string pattern;
  std::size_t line = 0;
  bool look_around = false;
};

enum class RuleDiagnosticKind : uint8_t { LookAroundBackend = 0, PartialLine = 1, Error = 2 };

struct RuleDiagnostic {
  std::size_t line = 0;
  std::string message;
  RuleDiagnosticKind kind = RuleDiagnosticKind::Error;
};

struct RuleFile {
  std::string path;
  std::vector<RuleEntry> entries;
  std::vector<RuleDiagnostic> diagnostics;
};

core::Result<CompiledPattern, PatternError> compile_rule_pattern(std::string_view pattern);

// Reads the file with the configuration's size limit; fails only when it cannot be read
// ("failed to read 'PATH': ...").
core::Result<RuleFile, std::string> load_rule_file(const std::string& path);

// The accepted patterns in file order, after appending the file's warnings to `notes`; a
// file with an invalid line, too many entries or a look-around pattern is refused.
core::Result<std::vector<std::string>, CompatError> translate_rule_file(const std::string& path,
                                                                        TranslationResult& notes);

// One pattern: "^(?:P)" (an outer pair of braces removed); otherwise "^(?:(?:A)|(?:B)...)$".
std::string patterns_to_regex(const std::vector<std::string>& patterns);

// Either the host or the destination port matching the pattern, on the given transport.
NativeMatchExpr pattern_match_alternatives(std::string_view pattern, std::string_view transport);

}  // namespace oxbrow::vexo
