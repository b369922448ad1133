/*
 * Checks the TOML writer in two directions: the exact text a call gives and, for strings, keys and
 * floats, that the parser turns this text back into the value it started from. Pinning the text
 * fixes which of several valid forms is chosen, while the round trip shows that the chosen form
 * means the same value. read_back() puts a written value behind a key, because the parser takes
 * whole documents and not single values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "config/toml/document.hpp"
#include "config/toml/writer.hpp"

namespace oxbrow::config::toml {
namespace {

// Whatever the writer produces must read back as the value it was given.
Value read_back(const std::string& fragment) {
  auto r = parse("v = " + fragment + "\n");
  // Records the failure without leaving the function: gtest's ASSERT macros only compile in
  // functions that return void. The boolean below gives the caller something to go on with.
  EXPECT_TRUE(r.has_value()) << fragment;
  if (!r) return Value::make_boolean(false);
  return *r->table().get("v");
}

TEST(TomlWriter, QuotesStringsWithTheStandardEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("nul\0esc\x1b del\x7f", 13), "\"nul\\u0000esc\\u001B del\\u007F\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"'single'", "\"'single'\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_string(c.in), c.out);
    EXPECT_EQ(read_back(quote_string(c.in)).as_string(), c.in);
  }
}

// The form follows from the content. `^ads\.example\.com$` would need two escapes in double quotes
// and needs none in single quotes. Text with a newline starts on the line after the opening
// quotes, because TOML drops a newline placed right there. The bell character forces double
// quotes, as a literal string has no escapes.
TEST(TomlWriter, StringsTakeTheFormThatNeedsTheFewestEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"10.0.0.1:1080", R"("10.0.0.1:1080")"},
      {"it's", R"("it's")"},
      {"tab\there", R"("tab\there")"},
      {R"(^ads\.example\.com$)", R"('^ads\.example\.com$')"},
      {R"(say "hi")", R"('say "hi"')"},
      {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
      {"back\\slash\nline", "'''\nback\\slash\nline'''"},
      {R"(it's "x")", R"("""it's "x"""")"},
      {R"(a\'b)", R"('''a\'b''')"},
      {R"(''''"""\)", R"("''''\"\"\"\\")"},
      {"''''\"\"\"\n", "\"\"\"\n''''\"\"\\\"\n\"\"\""},
      {"cr\rhere", R"("cr\rhere")"},
      {"bell\x07\nnext", "\"\"\"\nbell\\u0007\nnext\"\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(write_string(c.in), c.out);
    EXPECT_EQ(read_back(write_string(c.in)).as_string(), c.in);
  }
}

TEST(TomlWriter, KeysAreBareOnlyWhenTheyCanBe) {
  EXPECT_EQ(write_key("listen_addr-2"), "listen_addr-2");
  EXPECT_EQ(write_key(""), "\"\"");
  EXPECT_EQ(write_key("a.b"), "\"a.b\"");
  EXPECT_EQ(write_key("with space"), "\"with space\"");
  EXPECT_EQ(write_key("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  // `a.b` must come back as one key; without quotes it would be a dotted key, that is, a table `a`
  // holding `b`.
  for (const char* key : {"a.b", "", "x\"y", "tab\there"}) {
    auto r = parse(write_key(key) + " = 1\n");
    ASSERT_TRUE(r.has_value()) << key;
    EXPECT_EQ(r->table().entries().at(0).key, key);
  }
}

TEST(TomlWriter, NumbersAndBooleans) {
  EXPECT_EQ(write_integer(0), "0");
  EXPECT_EQ(write_integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(write_boolean(true), "true");
  EXPECT_EQ(write_boolean(false), "false");

  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_float(c.in), c.out);
    Value v = read_back(write_float(c.in));
    // A float written as `1` instead of `1.0` would read back as an integer.
    ASSERT_EQ(v.kind(), Kind::floating) << c.out;
    if (std::isnan(c.in)) {
      EXPECT_TRUE(std::isnan(v.as_float()));
    } else {
      EXPECT_EQ(v.as_float(), c.in);
      // -0.0 compares equal to 0.0, so only the sign bit shows a lost minus.
      EXPECT_EQ(std::signbit(v.as_float()), std::signbit(c.in));
    }
  }
  // The sum is 0.30000000000000004, so a writer that rounds to fewer digits fails here.
  EXPECT_EQ(read_back(write_float(0.1 + 0.2)).as_float(), 0.1 + 0.2);
}

}  // namespace
}  // namespace oxbrow::config::toml
