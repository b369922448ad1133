#include <gtest/gtest.h>

#include <string>

#include "config/pipeline/load_error.hpp"
#include "support/temp_dir.hpp"
#include "vexo/regex_compat.hpp"

namespace oxbrow::vexo {
namespace {

using test_support::TempDir;

TEST(RulePatterns, EachPatternIsCompiledByTheEngineItNeeds) {
  EXPECT_EQ(compile_rule_pattern("^ads[0-9]+").value(), CompiledPattern::Standard);
  EXPECT_EQ(compile_rule_pattern("(?<!x)y").value(), CompiledPattern::LookAround);
  EXPECT_EQ(compile_rule_pattern("(a)\\1").value(), CompiledPattern::LookAround);
  auto broken = compile_rule_pattern("(");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().to_string().starts_with("failed to compile regex '(': ")) << broken.error().to_string();

  EXPECT_TRUE(compile_rule_pattern(std::string(kMaxRulePatternBytes, 'a')).has_value());
  auto long_pattern = compile_rule_pattern(std::string(kMaxRulePatternBytes + 1, 'a'));
  ASSERT_FALSE(long_pattern.has_value());
  EXPECT_EQ(long_pattern.error().to_string(), "pattern too long: 4097 bytes (max 4096)");
}

TEST(RulePatterns, CombinedIntoOneAnchoredExpression) {
  EXPECT_EQ(patterns_to_regex({"{a|b}"}), "^(?:a|b)");
  EXPECT_EQ(patterns_to_regex({"a"}), "^(?:a)");
  EXPECT_EQ(patterns_to_regex({"{"}), "^(?:{)");
  EXPECT_EQ(patterns_to_regex({"a", "b"}), "^(?:(?:a)|(?:b))$");
  EXPECT_EQ(patterns_to_regex({"{a}", "b"}), "^(?:(?:{a})|(?:b))$");
  EXPECT_EQ(patterns_to_regex({}), "^(?:)$");

  const NativeMatchExpr m = pattern_match_alternatives("^(?:x)", "udp");
  EXPECT_FALSE(m.transport || m.host_regex || m.destination_port_regex);
  ASSERT_EQ(m.any_of.size(), 2u);
  EXPECT_EQ(m.any_of[0], (NativeMatchExpr{"udp", "^(?:x)", std::nullopt, {}}));
  EXPECT_EQ(m.any_of[1], (NativeMatchExpr{"udp", std::nullopt, "^(?:x)", {}}));
}

TEST(RuleFiles, LinesCommentsActionsAndLineEnds) {
  TempDir dir;
  const std::string unix_ends = dir.file("unix.txt", "# blocked\n\n  ads\\.example  \n\t# indented comment\nads -> block\n(?<!x)y\nlast");
  const std::string windows_ends = dir.file("win.txt", "# blocked\r\n\r\n  ads\\.example  \r\n\t# indented comment\r\nads -> block\r\n(?<!x)y\r\nlast");
  auto unix_file = load_rule_file(unix_ends);
  auto windows_file = load_rule_file(windows_ends);
  ASSERT_TRUE(unix_file.has_value());
  ASSERT_TRUE(windows_file.has_value());
  for (const auto* file : {&*unix_file, &*windows_file}) {
    ASSERT_EQ(file->entries.size(), 4u);
    EXPECT_EQ(file->entries[0].pattern, "ads\\.example");
    EXPECT_EQ(file->entries[0].line, 3u);
    EXPECT_EQ(file->entries[1].pattern, "ads");
    EXPECT_TRUE(file->entries[2].look_around);
    EXPECT_EQ(file->entries[2].compiled, CompiledPattern::LookAround);
    EXPECT_EQ(file->entries[3].pattern, "last");
    EXPECT_EQ(file->entries[3].line, 7u);
    ASSERT_EQ(file->diagnostics.size(), 2u);
    EXPECT_EQ(file->diagnostics[0].kind, RuleDiagnosticKind::PartialLine);
    EXPECT_EQ(file->diagnostics[0].message,
              "line 5: action suffix 'block' is not part of vexo's regex-line format; using pattern only");
    EXPECT_EQ(file->diagnostics[1].kind, RuleDiagnosticKind::LookAroundBackend);
    EXPECT_NE(file->diagnostics[1].message.find("'(?<!x)y'"), std::string::npos);
  }
}

TEST(RuleFiles, TranslationKeepsStandardPatternsAndNotesPartialLines) {
  TempDir dir;
  TranslationResult notes;
  auto patterns = translate_rule_file(dir.file("r.txt", "a\nb -> x\n# c\n"), notes);
  ASSERT_TRUE(patterns.has_value());
  EXPECT_EQ(*patterns, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(notes.warnings().size(), 1u);
  EXPECT_EQ(notes.warnings()[0].category, "rulefile-partial");

  TranslationResult none;
  auto empty = translate_rule_file(dir.file("empty.txt", "\n   \n# only comments\n"), none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(none.notes.empty());
}

TEST(RuleFiles, Refusals) {
  TempDir dir;
  std::string many;
  for (int i = 0; i < 10001; ++i) many += "host" + std::to_string(i) + "\n";
  const std::string limit = dir.file("many.txt", many);
  const std::string look_around = dir.file("look.txt", "ok\n(?=x)y\n");
  const std::string broken = dir.file("broken.txt", "ok\n[a-\n");
  const std::string missing = (dir.path() / "missing.txt").string();
  const std::string not_utf8 = dir.file("bytes.txt", "a\xff\n");
  struct Case {
    std::string path;
    std::string display_prefix;
    std::vector<std::string> warnings;
  } cases[] = {
      {limit,
       "config validation failed: vexo rule file '" + limit +
           "' is invalid: rule file exceeds maximum of 10000 entries; remaining lines ignored",
       {}},
      {look_around,
       "config validation failed: vexo rule file '" + look_around + "' uses regex features unavailable in native routing",
       {"rulefile-fancy-regex"}},
      {broken, "config validation failed: vexo rule file '" + broken + "' is invalid: line 2: failed to compile regex '[a-': failed to compile regex '[a-': ", {}},
      {missing, "config validation failed: failed to load vexo rule file '" + missing + "': failed to read '" + missing + "': ", {}},
      {not_utf8, "config validation failed: failed to load vexo rule file '" + not_utf8 + "': failed to read '" + not_utf8 + "': stream did not contain valid UTF-8", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TranslationResult notes;
    auto r = translate_rule_file(c.path, notes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CompatError::Kind::ConfigValidation);
    EXPECT_TRUE(r.error().to_string().starts_with(c.display_prefix)) << r.error().to_string();
    std::vector<std::string> categories;
    for (const auto& w : notes.warnings()) categories.push_back(w.category);
    EXPECT_EQ(categories, c.warnings);
  }
}

// Only the pattern length and the entry count bound a rule file, not its size in bytes.
TEST(RuleFiles, ALargeFileWithinTheLineLimitsIsRead) {
  TempDir dir;
  std::string text;
  const std::string tail = std::string(100, 'x') + "\\.example\\.com";
  for (int i = 0; i < 9000; ++i) text += "ads" + std::to_string(i) + tail + "\n";
  ASSERT_GT(text.size(), config::MAX_CONFIG_FILE_BYTES);
  TranslationResult notes;
  auto patterns = translate_rule_file(dir.file("large.txt", text), notes);
  ASSERT_TRUE(patterns.has_value()) << patterns.error().to_string();
  ASSERT_EQ(patterns->size(), 9000u);
  EXPECT_EQ(patterns->back(), "ads8999" + tail);
  EXPECT_TRUE(notes.notes.empty());
}

}  // namespace
}  // namespace oxbrow::vexo
