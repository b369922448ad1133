/*
 * Compiles patterns with the Standard engine, which is the default, or with the LookAround engine,
 * and checks what each accepts and matches. compile gives an empty result for a pattern the chosen
 * engine refuses, so has_value is checked before most searches. The LookAround engine is also held
 * to a nesting limit when compiling and to a step limit when searching.
 */
#include <gtest/gtest.h>

#include <string>

#include "routing/regex.hpp"

namespace oxbrow::routing {
namespace {

TEST(RegexEngines, TheCallerChoosesTheEngine) {
  struct Case {
    const char* pattern;
    bool standard;
    bool look_around;
  } cases[] = {
      {"^ads[0-9]+", true, true},
      {"(?<!x)y", false, true},
      {"(a)\\1", false, true},
      {"(", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Regex::compile(c.pattern).has_value(), c.standard);
    auto look_around = Regex::compile(c.pattern, RegexEngine::LookAround);
    ASSERT_EQ(look_around.has_value(), c.look_around);
    if (c.look_around) {
      EXPECT_EQ(look_around->engine(), RegexEngine::LookAround);
      EXPECT_EQ(look_around->pattern(), c.pattern);
    }
  }
  EXPECT_EQ(Regex::compile("a")->engine(), RegexEngine::Standard);
}

TEST(RegexEngines, LookAroundSearchesFollowBacktrackingSemantics) {
  auto behind = Regex::compile("(?<!x)y", RegexEngine::LookAround);
  ASSERT_TRUE(behind.has_value());
  EXPECT_TRUE(behind->search("ay"));
  EXPECT_FALSE(behind->search("xy"));
  auto backref = Regex::compile("^(ab)\\1$", RegexEngine::LookAround);
  ASSERT_TRUE(backref.has_value());
  EXPECT_TRUE(backref->search("abab"));
  EXPECT_FALSE(backref->search("abba"));
  // Unicode is on: one dot is one code point.
  EXPECT_TRUE(Regex::compile("^.$", RegexEngine::LookAround)->search("\xC3\xA9"));
}

TEST(RegexEngines, LookAroundLimitsBoundTheWork) {
  // The boundary is exact: 250 nested groups around the "a" compile, and one more level is refused
  // at compile time, before a search.
  const std::string deep = std::string(251, '(') + "a" + std::string(251, ')');
  EXPECT_FALSE(Regex::compile(deep, RegexEngine::LookAround).has_value());
  const std::string shallow = std::string(250, '(') + "a" + std::string(250, ')');
  EXPECT_TRUE(Regex::compile(shallow, RegexEngine::LookAround).has_value());
  // Catastrophic backtracking stops at the step limit instead of running for ages.
  auto explosive = Regex::compile("^(a+)+$", RegexEngine::LookAround);
  ASSERT_TRUE(explosive.has_value());
  // The final "b" rules out a match, yet 40 a's can be split among the nested repeats in 2^39
  // ways. The search has to give up and report no match.
  EXPECT_FALSE(explosive->search(std::string(40, 'a') + "b"));
}

}  // namespace
}  // namespace oxbrow::routing
