/*
 * Checks the TOML parser against small documents written inline, looking at what the corpus run
 * leaves open: exact error messages, byte positions, key order and speed. The tests that expect
 * success mostly go through parse_ok and then walk the returned tree, comparing decoded values and
 * the source bytes behind each span. The refusal tests are tables of cases that expect_error runs
 * one at a time, matching the message, the spanned bytes and their position. Tests share no state,
 * so they can run in any order; each keeps its source text in a local string while it slices spans
 * from it.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "config/toml/document.hpp"

namespace oxbrow::config::toml {
namespace {

// Uses EXPECT because a fatal ASSERT cannot sit in a function that returns a value. On a refused
// document it records the failure and hands back an empty root table, so callers guard their
// lookups with ASSERT_NE where they want to stop before using a null pointer.
Document parse_ok(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.has_value()) << text << "\n-> " << (r ? "" : r.error().message);
  if (!r) return Document{Value::make_table(Kind::table)};
  return std::move(r).value();
}

std::vector<std::string> keys(const Table& t) {
  std::vector<std::string> out;
  for (const Entry& e : t.entries()) out.push_back(e.key);
  return out;
}

// The view points into `text`, so the string must outlive the result. A start beyond the end makes
// substr throw.
std::string_view spanned(std::string_view text, Span s) { return text.substr(s.start, s.size()); }

TEST(TomlParser, KeysAndValuesCarryTheBytesTheyCameFrom) {
  const std::string text =
      "\xEF\xBB\xBF"
      "name = \"x\\ty\"  # comment\n"
      "\"quoted key\".inner = [1, 2]\n"
      "[server]\n"
      "port = 0x1F\n"
      "when = 1979-05-27T07:32:00Z\n";
  Document doc = parse_ok(text);
  const Table& root = doc.table();

  const Entry* name = root.find("name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(spanned(text, name->key_span), "name");
  // The mark takes bytes 0 to 2, so the first key starts at byte 3.
  EXPECT_EQ(name->key_span.start, 3u) << "positions count the byte-order mark";
  // The span covers the raw source, quotes and backslash included, while as_string gives the
  // decoded text with a real tab.
  EXPECT_EQ(spanned(text, *name->value.span()), "\"x\\ty\"");
  EXPECT_EQ(name->value.as_string(), "x\ty");

  const Entry* quoted = root.find("quoted key");
  ASSERT_NE(quoted, nullptr);
  EXPECT_EQ(spanned(text, quoted->key_span), "\"quoted key\"");
  EXPECT_FALSE(quoted->value.span().has_value()) << "a table made by a dotted key has no span";
  const Entry& inner = quoted->value.as_table().entries().at(0);
  EXPECT_EQ(spanned(text, inner.key_span), "inner");
  EXPECT_EQ(spanned(text, *inner.value.span()), "[1, 2]");
  EXPECT_EQ(spanned(text, *inner.value.as_array().at(1).span()), "2");

  const Entry* server = root.find("server");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(spanned(text, server->key_span), "server");
  EXPECT_EQ(spanned(text, *server->value.span()), "[server]");
  const Table& st = server->value.as_table();
  EXPECT_EQ(spanned(text, *st.get("port")->span()), "0x1F");
  EXPECT_EQ(st.get("port")->as_integer(), 31);
  EXPECT_EQ(spanned(text, *st.get("when")->span()), "1979-05-27T07:32:00Z");

  // The root spans the whole input from byte 0, including the byte-order mark and the final
  // newline.
  EXPECT_EQ(*doc.root.span(), (Span{0, text.size()}));
}

TEST(TomlParser, HeaderTablesAndArraysOfTablesAreSpannedByTheirHeaders) {
  const std::string text =
      "[a.b]\n"
      "x = 1\n"
      "[[list]]\n"
      "n = 1\n"
      "[[list]]\n"
      "n = 2\n"
      "[a]\n";
  Document doc = parse_ok(text);
  const Entry* a = doc.table().find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(spanned(text, a->key_span), "a") << "the key where it first occurs";
  // Byte 0 is the bracket of `[a.b]`, so the key is at byte 1. The later `[a]` gives the table its
  // value span but leaves the key span where it was.
  EXPECT_EQ(a->key_span.start, 1u);
  EXPECT_EQ(spanned(text, *a->value.span()), "[a]") << "an implicit table defined later";
  EXPECT_EQ(spanned(text, *a->value.as_table().get("b")->span()), "[a.b]");

  const Value& list = *doc.table().get("list");
  EXPECT_EQ(list.kind(), Kind::array_of_tables);
  ASSERT_EQ(list.as_array().size(), 2u);
  EXPECT_EQ(spanned(text, *list.as_array()[0].span()), "[[list]]");
  // Both headers read `[[list]]`, so the text alone cannot tell them apart; the offset shows that
  // the second element points at the second header.
  EXPECT_EQ(list.as_array()[1].span()->start, text.find("[[list]]\nn = 2"));
  // The array runs from its first header to the end of its last one, which leaves out the body `n
  // = 2` of the last element.
  EXPECT_EQ(spanned(text, *list.span()), "[[list]]\nn = 1\n[[list]]");
  EXPECT_EQ(list.as_array()[1].as_table().get("n")->as_integer(), 2);

  Document implicit = parse_ok("[x.y]\n");
  // `x` is only implied by `[x.y]` and has no header of its own, so there are no bytes to point
  // at.
  EXPECT_FALSE(implicit.table().get("x")->span().has_value());
}

// A key keeps the place where it first occurred, even when it is extended or defined later:
// `alpha.two` comes after `mid`, yet `alpha` stays ahead of it. In `beta`, `x` precedes `k`
// because `[beta.x]` came before `[beta]`.
TEST(TomlParser, TablesListKeysInOrderOfFirstOccurrence) {
  Document doc = parse_ok(
      "zeta = 1\n"
      "alpha.one = 1\n"
      "mid = 2\n"
      "alpha.two = 2\n"
      "[[rules]]\n"
      "[beta.x]\n"
      "[beta]\n"
      "k = 1\n"
      "[aaa]\n");
  EXPECT_EQ(keys(doc.table()),
            (std::vector<std::string>{"zeta", "alpha", "mid", "rules", "beta", "aaa"}));
  EXPECT_EQ(keys(doc.table().get("alpha")->as_table()), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(keys(doc.table().get("beta")->as_table()), (std::vector<std::string>{"x", "k"}));
}

TEST(TomlParser, KindsAreToldApart) {
  Document doc = parse_ok(
      "s = 'lit'\n"
      "i = -5\n"
      "f = 1.5\n"
      "b = false\n"
      "odt = 1979-05-27 07:32:00.5-07:30\n"
      "ldt = 1979-05-27T07:32:00\n"
      "ld = 1979-05-27\n"
      "lt = 07:32:00.123456789123\n"
      "arr = [[1], {x = 1}]\n"
      "it = {p.q = 1}\n"
      "d.e = 1\n"
      "[t]\n"
      "[[aot]]\n");
  const Table& r = doc.table();
  struct Case {
    const char* key;
    Kind kind;
  } cases[] = {
      {"s", Kind::string},           {"i", Kind::integer},
      {"f", Kind::floating},         {"b", Kind::boolean},
      {"odt", Kind::offset_date_time}, {"ldt", Kind::local_date_time},
      {"ld", Kind::local_date},      {"lt", Kind::local_time},
      {"arr", Kind::array},          {"it", Kind::inline_table},
      {"d", Kind::table},            {"t", Kind::table},
      {"aot", Kind::array_of_tables},
  };
  for (const Case& c : cases) {
    // get returns a null pointer for an absent key, so this must stop the test before the next
    // line dereferences it.
    ASSERT_NE(r.get(c.key), nullptr) << c.key;
    EXPECT_EQ(r.get(c.key)->kind(), c.kind) << c.key;
  }
  EXPECT_EQ(r.get("it")->as_table().get("p")->kind(), Kind::inline_table)
      << "a dotted key inside an inline table makes an inline table";
  EXPECT_EQ(r.get("arr")->as_array()[1].kind(), Kind::inline_table);

  const DateTime& odt = r.get("odt")->as_date_time();
  // `text` keeps the value as written, with its space, while to_string puts `T` between date and
  // time.
  EXPECT_EQ(odt.text, "1979-05-27 07:32:00.5-07:30");
  EXPECT_EQ(odt.to_string(), "1979-05-27T07:32:00.5-07:30");
  // The sign applies to hours and minutes together: -(7 * 60 + 30) = -450.
  EXPECT_EQ(odt.offset_minutes, -450);
  EXPECT_EQ(odt.nanosecond, 500000000u);
  const DateTime& lt = r.get("lt")->as_date_time();
  EXPECT_EQ(lt.nanosecond, 123456789u) << "digits beyond nanoseconds are dropped";
  EXPECT_EQ(lt.to_string(), "07:32:00.123456789");
  EXPECT_EQ(r.get("ld")->as_date_time().to_string(), "1979-05-27");
  // The year 2000 is divisible by 400 and so has a 29 February. The lower-case `t` and `z` are
  // accepted and come out in upper case.
  EXPECT_EQ(parse_ok("x = 2000-02-29t00:00:00z").table().get("x")->as_date_time().to_string(),
            "2000-02-29T00:00:00Z");
}

TEST(TomlParser, ScalarsDecode) {
  Document doc = parse_ok(
      "max = 9_223_372_036_854_775_807\n"
      "min = -9223372036854775808\n"
      "oct = 0o755\n"
      "bin = 0b1010\n"
      "negzero = -0.0\n"
      "exp = 6.626e-34\n"
      "ninf = -inf\n"
      "nan = +nan\n"
      "esc = \"\\u00e9\\U0001F600\\\"\\\\\"\n"
      "ml = \"\"\"\n  a \\\n   b\"\"\"\"\n"
      "lit = '''\nC:\\path'''\n"
      "crlf = \"\"\"x\r\ny\"\"\"\n");
  const Table& r = doc.table();
  EXPECT_EQ(r.get("max")->as_integer(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(r.get("min")->as_integer(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.get("oct")->as_integer(), 0755);
  EXPECT_EQ(r.get("bin")->as_integer(), 10);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(r.get("negzero")->as_float()));
  EXPECT_EQ(r.get("exp")->as_float(), 6.626e-34);
  EXPECT_EQ(r.get("ninf")->as_float(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(r.get("nan")->as_float()));
  // U+00E9 becomes the two UTF-8 bytes C3 A9 and U+1F600 the four bytes F0 9F 98 80, followed by
  // the escaped quote and backslash.
  EXPECT_EQ(r.get("esc")->as_string(), "\xC3\xA9\xF0\x9F\x98\x80\"\\");
  // The newline right after the opening quotes is dropped, and the backslash at the line end
  // swallows the newline and the indent before `b`. Of the four closing quotes the first is
  // content and the other three end the string.
  EXPECT_EQ(r.get("ml")->as_string(), "  a b\"");
  // A literal string also drops its first newline but leaves the backslash alone.
  EXPECT_EQ(r.get("lit")->as_string(), "C:\\path");
  EXPECT_EQ(r.get("crlf")->as_string(), "x\ny");
}

struct ErrorCase {
  const char* text;
  const char* message;
  const char* at;  // the bytes the error spans
};

// A fatal failure here leaves only this function, so the caller's loop goes on to the remaining
// cases.
void expect_error(const ErrorCase& c) {
  std::string text = c.text;
  auto r = parse(text);
  ASSERT_FALSE(r.has_value()) << text;
  EXPECT_EQ(r.error().message, c.message) << text;
  EXPECT_EQ(spanned(text, r.error().span), c.at) << text;
  // Locate the span where the test expects it: the last occurrence of the bytes.
  EXPECT_EQ(r.error().span.start, text.rfind(c.at)) << text;
}

// The message names the repeated key and its table by full path, while the span covers the key
// path as written up to the repeated part: the second `[t.u]` reports `u` in table `t` but spans
// `t.u`. Keys are compared after unquoting, so `"k"` and `k` clash. A table made by a dotted key
// cannot be opened again by a header, unlike one only implied by `[a.b]`.
TEST(TomlParser, RefusesKeysDefinedTwice) {
  const ErrorCase cases[] = {
      {"a = 1\na = 2\n", "duplicate key `a` in document root", "a"},
      {"[process]\n[process]\n", "duplicate key `process` in document root", "process"},
      {"[t]\nx = 1\nx = 2\n", "duplicate key `x` in table `t`", "x"},
      {"[t.u]\n[t.u]\n", "duplicate key `u` in table `t`", "t.u"},
      {"a.b = 1\na.b = 2\n", "duplicate key `b` in table `a`", "a.b"},
      {"[t]\na = {b = 1, b = 2}\n", "duplicate key `b` in table `t.a`", "b"},
      {"x = {a.b = 1, a.b = 2}\n", "duplicate key `b` in table `x.a`", "a.b"},
      {"a = 1\n[a]\n", "duplicate key `a` in document root", "a"},
      {"a = []\n[[a]]\n", "duplicate key `a` in document root", "a"},
      {"[[a]]\n[a]\n", "duplicate key `a` in document root", "a"},
      {"[a]\n[[a]]\n", "duplicate key `a` in document root", "a"},
      {"a.b = 1\n[a]\n", "duplicate key `a` in document root", "a"},
      {"[f]\napple.color = 1\n[f.apple]\n", "duplicate key `apple` in table `f`", "f.apple"},
      {"[a.b]\n[a]\nb.c = 1\n", "duplicate key `b` in table `a`", "b"},
      {"\"k\" = 1\nk = 2\n", "duplicate key `k` in document root", "k"},
  };
  for (const ErrorCase& c : cases) expect_error(c);
}

// The quoted path stops at the value that blocks the way, so `a.b.c` through a string at `a.b`
// names `a.b`. It is relative to the enclosing inline table: the last case says `a`, not `x.a`. An
// inline table counts as a non-table here, since it cannot be extended once closed.
TEST(TomlParser, RefusesDottedKeysThroughNonTables) {
  const ErrorCase cases[] = {
      {"a = 1\na.b = 2\n", "dotted key `a` attempted to extend non-table type (integer)", "a"},
      {"a.b = 's'\na.b.c = 2\n", "dotted key `a.b` attempted to extend non-table type (string)",
       "a.b"},
      {"a = 1.5\n[a.b]\n", "dotted key `a` attempted to extend non-table type (float)", "a"},
      {"a = true\n[[a.b]]\n", "dotted key `a` attempted to extend non-table type (boolean)", "a"},
      {"a = 1979-05-27\na.b = 1\n",
       "dotted key `a` attempted to extend non-table type (datetime)", "a"},
      {"a = [1]\n[a.b]\n", "dotted key `a` attempted to extend non-table type (array)", "a"},
      {"a = {b = 1}\na.c = 2\n",
       "dotted key `a` attempted to extend non-table type (inline table)", "a"},
      {"x = {a = {b = 1}, a.c = 2}\n",
       "dotted key `a` attempted to extend non-table type (inline table)", "a"},
  };
  for (const ErrorCase& c : cases) expect_error(c);
}

// Where something is missing, the span is the byte found in its place, such as the newline after
// `a = `. An unclosed array is reported at its opening bracket. For the broken UTF-8, C3 needs a
// continuation byte and 28 is not one, so only C3 is spanned.
TEST(TomlParser, SyntaxErrorsArePositioned) {
  const ErrorCase cases[] = {
      {"a = \"open\n", "unterminated string", "\"open"},
      {"a = \"\\q\"\n", "invalid escape sequence", "\\q"},
      {"a = \"\\uD800\"\n", "invalid unicode escape: not a Unicode scalar value", "\\uD800"},
      {"a 1\n", "expected `=` after a key", "1"},
      {"a = 01\n", "invalid number: leading zeros are not allowed", "01"},
      {"a = 9223372036854775808\n", "integer out of range", "9223372036854775808"},
      {"a = 1 2\n", "expected a newline or a comment after the value", "2"},
      {"a = \n", "expected a value", "\n"},
      {"a = {x = 1,}\n", "expected a key", "}"},
      {"a = 1979-02-29\n", "invalid date: out of range", "1979-02-29"},
      {"a = 1\r\n\rb = 2\n", "carriage return must be followed by a line feed", "\r"},
      {"a = 'x' # \x01\n", "control character in a comment", "\x01"},
      {"a = \"\xC3\x28\"\n", "invalid UTF-8 in the document", "\xC3"},
      {"a = [1, 2\n", "unterminated array", "["},
      {"[a\n", "expected `]` to close the table header", "\n"},
  };
  for (const ErrorCase& c : cases) expect_error(c);

  auto eof = parse("a = '''x");
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().message, "unterminated multi-line string");
  // The error starts at the opening quotes, at byte 4, not at the end of the input where the
  // parser ran out of text.
  EXPECT_EQ(eof.error().span.start, 4u);
}

// A parser that recurses per bracket without a limit would exhaust its stack on 100,000 levels.
// The depth error must also win over the unterminated array, and 100 balanced levels must still be
// accepted.
TEST(TomlParser, DeepNestingIsRefusedNotFatal) {
  std::string deep = "a = " + std::string(100000, '[');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "arrays and inline tables nested too deeply");

  std::string ok = "a = " + std::string(100, '[') + std::string(100, ']') + "\n";
  EXPECT_TRUE(parse(ok).has_value());
}

// The parse is timed on the CPU of its own thread, so that a loaded machine, which only delays
// it, cannot fail the test while a parse slower than linear still does.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  // This clock counts only the calling thread, so both readings must be taken on the thread that
  // runs the parse.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Large documents must parse in linear time: one wide table, many dotted keys into one
// table, and a long array of tables.
TEST(TomlParser, MebibyteDocumentsParseFast) {
  // Each loop checks the size before appending, so a document ends just past 1 MiB, which gives
  // tens of thousands of keys or elements. At that count, a linear search of the earlier keys for
  // each new one would show in the time.
  std::string wide, dotted, aot;
  for (int i = 0; wide.size() < (1u << 20); ++i) wide += "key_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  for (int i = 0; dotted.size() < (1u << 20); ++i) dotted += "t.k" + std::to_string(i) + " = \"v\"\n";
  for (int i = 0; aot.size() < (1u << 20); ++i) aot += "[[l]]\nn = " + std::to_string(i) + "\n";
  for (const std::string* text : {&wide, &dotted, &aot}) {
    const auto start = thread_cpu_time();
    auto r = parse(*text);
    const auto took = thread_cpu_time() - start;
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  auto r = parse(wide);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->table().get("key_1000")->as_integer(), 1000);
  // Keys are numbered from 0, so the last one must carry the table's size minus one; this shows
  // that none was lost and that the order held.
  EXPECT_EQ(r->table().entries().back().key, "key_" + std::to_string(r->table().size() - 1));
}

// The date and time kinds can share one name: local_time reads `datetime` here, and a local date
// is reported the same way in the dotted-key errors.
TEST(TomlParser, KindNames) {
  EXPECT_EQ(kind_name(Kind::integer), "integer");
  EXPECT_EQ(kind_name(Kind::floating), "float");
  EXPECT_EQ(kind_name(Kind::local_time), "datetime");
  EXPECT_EQ(kind_name(Kind::inline_table), "inline table");
  EXPECT_EQ(kind_name(Kind::array_of_tables), "array of tables");
}

}  // namespace
}  // namespace oxbrow::config::toml
