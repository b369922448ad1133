/*
 * Parses a rules file, one regex per line, and checks which lines become patterns and how the
 * first bad one is reported. The result holds either the compiled patterns in file order or an
 * error with a line number counted from 1. The last test covers the separate syntax check for
 * upstream IDs.
 */
#include <gtest/gtest.h>

#include <string>

#include "routing/rules_file.hpp"

namespace oxbrow::routing {
namespace {

TEST(RulesFile, SkipsCommentsAndBlanksAndTrims) {
  // Lines are trimmed before they are judged, so the indented "#" line is still a comment and the
  // "\r" of a CRLF ending disappears. Trimming also removes Unicode spaces: an em space precedes
  // "tracker$" and a no-break space follows it.
  auto parsed = parse_rules_file_patterns("# comment\n\n \t \n  ^ads\\.  \r\n\xe2\x80\x83tracker$\xc2\xa0\n#^x$\n   # also a comment\n");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].pattern(), "^ads\\.");
  EXPECT_EQ((*parsed)[1].pattern(), "tracker$");
  EXPECT_TRUE((*parsed)[0].search("ads.example"));
}

TEST(RulesFile, LastLineWithoutNewlineAndEmptyFile) {
  auto parsed = parse_rules_file_patterns("a\nb");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[1].pattern(), "b");
  auto empty = parse_rules_file_patterns("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(RulesFile, ReportsTheFirstBadLineCountingEveryLine) {
  auto parsed = parse_rules_file_patterns("\n# c\n   \n(unclosed\n[also bad\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().line, 4u);
  EXPECT_FALSE(parsed.error().error.empty());
  EXPECT_EQ(parsed.error().to_string(), "invalid regex at line 4: " + parsed.error().error);

  auto crlf = parse_rules_file_patterns("ok\r\n\r\n(\r\n");
  ASSERT_FALSE(crlf.has_value());
  EXPECT_EQ(crlf.error().line, 3u);
}

TEST(RulesFile, PatternsAreCaseSensitiveAndUtf8) {
  auto parsed = parse_rules_file_patterns("^\xc3\xa9.$");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE((*parsed)[0].search("\xc3\xa9\xc3\xa9"));  // "." is one character, not one byte
  auto cased = parse_rules_file_patterns("Example");
  EXPECT_FALSE((*cased)[0].search("example"));
}

TEST(UpstreamId, Pattern) {
  for (const std::string& good : {std::string("a"), std::string("0"), std::string("proxy-1.eu_west"),
                                  std::string(64, 'x')}) {
    EXPECT_TRUE(check_upstream_id(good).has_value()) << good;
  }
  // The length may be 1 to 64. "a\n" is here because some regex engines let "$" match before a
  // final newline.
  for (const std::string& bad : {std::string(""), std::string(65, 'x'), std::string("-a"), std::string(".a"),
                                 std::string("_a"), std::string("a\n"), std::string("a b"),
                                 std::string("\xc3\xa9t\xc3\xa9"), std::string("a/b")}) {
    auto r = check_upstream_id(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "upstream ID '" + bad + "' must match ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  }
}

}  // namespace
}  // namespace oxbrow::routing
