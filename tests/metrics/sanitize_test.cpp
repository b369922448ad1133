/*
 * Runs sanitize_label_value over a table of inputs: control characters become underscores, other
 * characters pass unchanged, and long values are shortened on a character boundary.
 */
#include "metrics/sanitize.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace oxbrow::metrics {
namespace {

struct SanitizeCase {
  const char* name;
  std::string input;
  std::string expected;
};

// GoogleTest finds this by overload and prints the case name instead of the raw strings, some of
// which hold control bytes.
void PrintTo(const SanitizeCase& c, std::ostream* os) { *os << c.name; }

class SanitizeLabelValue : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeLabelValue, CleansAndBounds) {
  const auto& c = GetParam();
  const auto out = sanitize_label_value(c.input);
  EXPECT_EQ(out, c.expected);
  // The limit counts bytes: 125 kept plus three dots make 128.
  EXPECT_LE(out.size(), 128u);
}

const std::string k125(125, 'a');

// The input with a NUL needs an explicit length, or it would end at that byte. Literals are split
// after an escape such as \x7f because a following b or c would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeLabelValue,
    ::testing::Values(
        SanitizeCase{"empty", "", ""},
        SanitizeCase{"plain", "rule-1", "rule-1"},
        SanitizeCase{"line_feed", "a\nb", "a_b"},
        SanitizeCase{"nul_and_tab", std::string("a\0b\tc", 5), "a_b_c"},
        SanitizeCase{"delete", "a\x7f" "b", "a_b"},
        SanitizeCase{"c1_controls", "a\xc2\x80" "b\xc2\x9f" "c", "a_b_c"},
        SanitizeCase{"nbsp_is_kept", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
        SanitizeCase{"quotes_and_backslashes_pass", "a\"b\\c", "a\"b\\c"},
        SanitizeCase{"non_ascii_passes", "r\xc3\xa8gle \xe2\x82\xac", "r\xc3\xa8gle \xe2\x82\xac"},
        SanitizeCase{"exactly_125_kept_whole", k125, k125},
        SanitizeCase{"126_cut", k125 + "b", k125 + "..."},
        SanitizeCase{"200_cut", std::string(200, 'x'), std::string(125, 'x') + "..."},
        // A two-byte character that would end at byte 126 is dropped whole, never split.
        SanitizeCase{"never_splits_a_character", std::string(124, 'a') + "\xc3\xa9" + "zz",
                     std::string(124, 'a') + "..."},
        SanitizeCase{"four_byte_character_at_the_limit", std::string(121, 'a') + "\xf0\x9f\x98\x80",
                     std::string(121, 'a') + "\xf0\x9f\x98\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oxbrow::metrics
