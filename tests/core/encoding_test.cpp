#include <gtest/gtest.h>

#include "core/encoding.hpp"

namespace oxbrow::core {
namespace {

TEST(Base64, EncodesPadded) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("abc"), "YWJj");
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Base64, StrictDecoding) {
  struct Case { const char* in; const char* out; };
  const Case good[] = {{"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"dXNlcjpwYXNz", "user:pass"}};
  for (const auto& c : good) {
    auto r = base64_decode_strict(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  // Missing padding, stray bits, white space, URL alphabet, padding in the middle.
  for (const char* bad : {"YQ", "YQ=", "YR==", "YWJ=", "YW I=", "YWJj\n", "-_==", "YQ==YQ==", "Y===", "====", "=QQQ"}) {
    EXPECT_FALSE(base64_decode_strict(bad).has_value()) << bad;
  }
}

TEST(Percent, DecodesLeniently) {
  EXPECT_EQ(percent_decode("%41"), "A");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz"), "%zz");
  EXPECT_EQ(percent_decode("%2B+"), "++");
  EXPECT_EQ(percent_decode("a%2"), "a%2");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  EXPECT_EQ(percent_encode("a b@c~"), "a%20b%40c~");
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9llo"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));        // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));    // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));        // truncated
}

TEST(Utf8, DescribesTheFirstFault) {
  EXPECT_FALSE(describe_utf8_error("plain h\xc3\xa9").has_value());
  EXPECT_EQ(*describe_utf8_error("a\xff"), "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(*describe_utf8_error("\xE2\x82z"), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(*describe_utf8_error("ab\xE2\x82"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(*describe_utf8_error("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(ConstantTimeEq, Cases) {
  EXPECT_TRUE(constant_time_eq("", ""));
  const std::string a(64, 'x');
  EXPECT_TRUE(constant_time_eq(a, a));
  std::string b = a;
  b.back() = 'y';
  EXPECT_FALSE(constant_time_eq(a, b));
  EXPECT_FALSE(constant_time_eq(a, a + "x"));
}

}  // namespace
}  // namespace oxbrow::core
