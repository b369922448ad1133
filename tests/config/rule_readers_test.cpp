// The `rules` list, its entries and their match expressions.

#include <gtest/gtest.h>

#include "fail_table.hpp"

namespace oxbrow::config {
namespace {

using testing::expect_failures;
using testing::fail;
using testing::read_ok;

// The array form of a rule follows this order, with `any` at index 6, `match` at index 7 and
// `direct` at index 8.
constexpr const char* kRuleKeys =
    "one of `id`, `host_exact`, `host_suffix`, `host_regex`, `destination_port_regex`, "
    "`destination_port`, `any`, `match`, `direct`, `upstream_group`, `reject`";
// The one message for a match expression that fits neither the composite nor the leaf form. It
// does not say which key or value was at fault.
constexpr const char* kUntagged = "data did not match any variant of untagged enum MatchExprConfig";

// An absent `rules` key and an empty list both come back as an empty vector, so tests that must
// tell them apart call `read_ok` directly.
std::vector<RuleConfig> rules_of(const std::string& document) {
  auto c = read_ok(document);
  return c.rules.value_or(std::vector<RuleConfig>{});
}

// Wraps one TOML value as the `match` of a single rule and returns what was read. If no match
// comes back, a failure is recorded and a default expression is returned, so the caller keeps
// running.
MatchExprConfig match_of(const std::string& match_value) {
  const auto rules = rules_of("rules = [{ id = \"r\", match = " + match_value + " }]\n");
  if (rules.size() != 1 || !rules[0].match) {
    ADD_FAILURE() << "no match read from " << match_value;
    return {};
  }
  return *rules[0].match;
}

// Also shows that `[[rules]]` headers and an inline list give equal results, so nothing about the
// notation is kept in a rule.
TEST(RuleReader, ListsKeepDocumentOrder) {
  const auto from_tables = rules_of(
      "[[rules]]\nid = \"r1\"\ndirect = true\n[[rules]]\nid = \"r2\"\n[[rules]]\nid = \"r3\"\n");
  const auto inline_list =
      rules_of("rules = [{ id = \"r1\", direct = true }, { id = \"r2\" }, { id = \"r3\" }]\n");
  ASSERT_EQ(from_tables.size(), 3u);
  EXPECT_EQ(from_tables[0].id, "r1");
  EXPECT_EQ(from_tables[2].id, "r3");
  EXPECT_EQ(from_tables, inline_list);

  EXPECT_TRUE(read_ok("rules = []\n").rules->empty());
  EXPECT_FALSE(read_ok("").rules.has_value());
}

// Explicit zero, false and empty values must survive as present values; `direct = false` is not
// the same as leaving `direct` out. 0 and 65535 are the two ends of the u16 range.
TEST(RuleReader, ValuesAsWritten) {
  const auto r = rules_of(
      "[[rules]]\nid = \"\"\nhost_exact = \"\"\ndestination_port = 0\nany = false\n"
      "direct = false\nreject = \"blocked\"\n[[rules]]\nid = \"x\"\ndestination_port = 65535\n");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].id, "");
  EXPECT_EQ(r[0].host_exact, "");
  EXPECT_EQ(r[0].destination_port, 0);
  EXPECT_EQ(r[0].any, false);
  EXPECT_EQ(r[0].direct, false);
  EXPECT_EQ(r[0].reject, "blocked");
  EXPECT_FALSE(r[0].upstream_group.has_value());
  EXPECT_EQ(r[1].destination_port, 65535);
  EXPECT_FALSE(r[1].any.has_value());
}

// `any` and `match` may be missing from an array without ending the read, so the first gap that
// fails can lie beyond them. The length in the message is the index of that gap.
TEST(RuleReader, ArrayFormPassesOverAnyAndMatch) {
  // Six elements fill indexes 0 to 5. Indexes 6 and 7 are tolerated as absent, and `direct` at
  // index 8 is the first that is not, so the message says 8.
  const auto six = fail("rules = [[\"r\", \"a\", \"b\", \"c\", \"d\", 1]]\n");
  EXPECT_EQ(six.message, "invalid length 8, expected struct RuleConfig with 11 elements");
  // With `any` given, only `match` is passed over, and the failure is still at index 8.
  const auto seven = fail("rules = [[\"r\", \"a\", \"b\", \"c\", \"d\", 1, true]]\n");
  EXPECT_EQ(seven.message, "invalid length 8, expected struct RuleConfig with 11 elements");
  EXPECT_EQ(fail("rules = [[\"r\"]]\n").message,
            "invalid length 1, expected struct RuleConfig with 11 elements");
  // Nine elements reach `direct`, so the read stops at `upstream_group`, index 9.
  EXPECT_EQ(fail("rules = [[\"r\", \"a\", \"b\", \"c\", \"d\", 1, true, {}, true]]\n").message,
            "invalid length 9, expected struct RuleConfig with 11 elements");

  // Twelve elements for eleven fields: the trailing date is surplus and causes no error. The `{}`
  // at index 7 is read as an empty composite.
  const auto r = rules_of(
      "rules = [[\"r\", \"a\", \"b\", \"c\", \"d\", 80, true, {}, true, \"g\", \"x\", 1979-05-27]]\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].destination_port, 80);
  ASSERT_TRUE(r[0].match.has_value());
  EXPECT_TRUE(r[0].match->is_composite());
  EXPECT_EQ(r[0].reject, "x");
}

TEST(RuleReader, Failures) {
  // `match` errors are located at the whole value, with no path below `rules.match`, unlike
  // ordinary fields such as `rules.destination_port`. Ports are not converted from strings or
  // floats, so `"443"` and `443.0` both fail.
  expect_failures({
      {"[rules]\nid = \"r\"\n", "invalid type: map, expected a sequence", "rules", "1:1"},
      {"rules = \"r\"\n", "invalid type: string \"r\", expected a sequence", "rules", "1:9"},
      {"rules = [42]\n", "invalid type: integer `42`, expected struct RuleConfig", "rules", "1:10"},
      {"rules = [1979-05-27]\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kRuleKeys, "rules",
       "1:10"},
      {"[[rules]]\ndirect = true\n", "missing field `id`", "rules", "1:1"},
      {"[[rules]]\nID = \"r\"\n", std::string("unknown field `ID`, expected ") + kRuleKeys, "rules",
       "2:1"},
      {"[[rules]]\nid = \"r\"\ndestination_port = 65536\n",
       "invalid value: integer `65536`, expected u16", "rules.destination_port", "3:20"},
      {"[[rules]]\nid = \"r\"\ndestination_port = -1\n", "invalid value: integer `-1`, expected u16",
       "rules.destination_port", "3:20"},
      {"[[rules]]\nid = \"r\"\ndestination_port = \"443\"\n",
       "invalid type: string \"443\", expected u16", "rules.destination_port", "3:20"},
      {"[[rules]]\nid = \"r\"\ndestination_port = 443.0\n",
       "invalid type: floating point `443.0`, expected u16", "rules.destination_port", "3:20"},
      {"[[rules]]\nid = \"r\"\nupstream_group = 5\n", "invalid type: integer `5`, expected a string",
       "rules.upstream_group", "3:18"},
      {"[[rules]]\nid = \"r\"\ndirect = \"true\"\n",
       "invalid type: string \"true\", expected a boolean", "rules.direct", "3:10"},
      // An error in the second entry fails the whole list.
      {"[[rules]]\nid = \"ok\"\n[[rules]]\nid = 1\n", "invalid type: integer `1`, expected a string",
       "rules.id", "4:6"},
      {"[[rules]]\nid = \"r\"\nmatch = { host_suffix = 1 }\n", kUntagged, "rules.match", "3:9"},
  });
}

// A match expression is either a leaf, which holds matchers directly, or a composite, which holds
// `all`, `any_of` and `not`. The keys of the two forms cannot be mixed in one table.
TEST(MatchExpr, LeavesAndComposites) {
  const auto leaf = match_of("{ host_suffix = \"example.com\" }");
  ASSERT_FALSE(leaf.is_composite());
  LeafMatcher expected;
  expected.host_suffix = "example.com";
  EXPECT_EQ(leaf.leaf(), expected);

  const auto both = match_of("{ host_exact = \"a\", destination_port = 443 }");
  ASSERT_FALSE(both.is_composite());
  EXPECT_EQ(both.leaf().host_exact, "a");
  EXPECT_EQ(both.leaf().destination_port, 443);

  // Neither form requires a key, so `{}` could fit both; it is read as a composite. `[]` is one
  // too, because its three positions may be missing.
  for (const char* empty : {"{}", "[]"}) {
    const auto c = match_of(empty);
    ASSERT_TRUE(c.is_composite()) << empty;
    EXPECT_EQ(c.composite(), CompositeMatcher{}) << empty;
  }

  const auto tree = match_of(
      "{ all = [{ host_exact = \"a\" }, { not = { listener = \"l\" } }] }");
  ASSERT_TRUE(tree.is_composite());
  const auto& all = *tree.composite().all;
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].leaf().host_exact, "a");
  ASSERT_TRUE(all[1].is_composite());
  // `not_` is an optional holding a pointer to the child: the star unwraps the optional and the
  // arrow follows the pointer. The underscore is there because `not` is a reserved token in C++.
  EXPECT_EQ((*all[1].composite().not_)->leaf().listener, "l");

  // An empty `any_of` is present with no members, which must not be confused with an `any_of` that
  // was not written.
  const auto empty_any = match_of("{ any_of = [] }");
  ASSERT_TRUE(empty_any.composite().any_of.has_value());
  EXPECT_TRUE(empty_any.composite().any_of->empty());
  EXPECT_FALSE(empty_any.composite().all.has_value());

  // The array form of a composite is `[all, any_of, not]`. The outer brackets are the composite
  // and the inner ones its `all` list.
  const auto positional = match_of("[[{ host_exact = \"a\" }]]");
  ASSERT_TRUE(positional.is_composite());
  ASSERT_EQ(positional.composite().all->size(), 1u);
  EXPECT_FALSE(positional.composite().any_of.has_value());
  EXPECT_FALSE(positional.composite().not_.has_value());

  // With all three positions filled, the empty first list is kept as a present, empty `all`.
  const auto three = match_of("[[], [{ host_exact = \"a\" }], { host_exact = \"b\" }]");
  ASSERT_TRUE(three.is_composite());
  EXPECT_TRUE(three.composite().all->empty());
  EXPECT_EQ(three.composite().any_of->size(), 1u);
  EXPECT_EQ((*three.composite().not_)->leaf().host_exact, "b");

  const auto all_and_not = match_of("{ all = [{ host_exact = \"a\" }], not = { host_exact = \"b\" } }");
  EXPECT_TRUE(all_and_not.composite().all.has_value());
  EXPECT_TRUE(all_and_not.composite().not_.has_value());

  // The child of `not` may use the array form as well: the outer brackets are a composite and the
  // inner ones its `all`.
  const auto not_array = match_of("{ not = [[{ host_exact = \"a\" }]] }");
  // The first star unwraps the optional, the second the pointer. The reference stays valid only as
  // long as `not_array` does.
  const auto& child = **not_array.composite().not_;
  ASSERT_TRUE(child.is_composite());
  EXPECT_EQ(child.composite().all->size(), 1u);

  std::string deep = "{ host_exact = \"x\" }";
  // Twenty levels of `not` around one leaf; nesting of this depth must still read.
  for (int i = 0; i < 20; ++i) deep = "{ not = " + deep + " }";
  EXPECT_TRUE(match_of(deep).is_composite());
}

// Three ways of writing the same table must give equal rules, so a reader must not depend on
// whether the table came from a header, a dotted key or braces.
TEST(MatchExpr, HeadersAndDottedKeysReadLikeInlineTables) {
  const auto section = rules_of("[[rules]]\nid = \"r\"\n[rules.match]\nhost_exact = \"a\"\n");
  const auto dotted = rules_of("[[rules]]\nid = \"r\"\nmatch.host_exact = \"a\"\n");
  const auto inline_form = rules_of("[[rules]]\nid = \"r\"\nmatch = { host_exact = \"a\" }\n");
  EXPECT_EQ(section, inline_form);
  EXPECT_EQ(dotted, inline_form);
  ASSERT_EQ(section.size(), 1u);
  EXPECT_EQ(section[0].match->leaf().host_exact, "a");
}

TEST(MatchExpr, EverythingElseIsTheOneUntaggedMessage) {
  // Each value fits neither form. `[[], [], {}, 1]` has one element too many for a composite and
  // too few for a leaf, so surplus elements are refused here, unlike in a rule's array. A fault
  // deep in the tree, such as the `bogus` key inside `any_of`, makes the whole expression fail.
  const char* bad[] = {
      "[{ host_exact = \"a\" }]",
      "[[], [], {}, 1]",
      "{ all = [{ host_exact = \"a\" }], host_exact = \"b\" }",
      "{ all = { host_exact = \"a\" } }",
      "\"a\"",
      "1",
      "true",
      "1979-05-27",
      "{ ALL = [] }",
      "{ any_of = [{ host_exact = \"a\" }, { bogus = 1 }] }",
      "{ all = [{ not = { destination_port = \"80\" } }] }",
      "{ host_exact = \"a\", any_of = [] }",
      "{ Host_exact = \"a\" }",
      "{ host-exact = \"a\" }",
      "{ destination_port = 65536 }",
      "{ source_port = -1 }",
      "{ destination_port = 443.0 }",
      "{ destination_port = \"443\" }",
      "{ destination_port_range = [1000, 70000] }",
      "{ destination_port_range = \"1000-2000\" }",
      "{ destination_port_range = { a = 1 } }",
      "{ host_exact = 1979-05-27 }",
  };
  for (const char* value : bad) {
    const std::string doc = std::string("[[rules]]\nid = \"r\"\nmatch = ") + value + "\n";
    const auto f = fail(doc);
    EXPECT_EQ(f.message, kUntagged) << value;
    EXPECT_EQ(f.path, "rules.match") << value;
    EXPECT_EQ(f.where, "3:9") << value;
  }
}

// The reader checks types and the u16 range but not meaning: a reversed range, duplicate ports and
// an empty listener name are kept as written.
TEST(LeafMatcher, ValuesAndTheFifteenElementArray) {
  const auto ports = match_of(
      "{ destination_port = 0, source_port = 65535, destination_port_range = [2000, 1000], "
      "destination_port_set = [443, 80, 443], listener = \"\", transport = \"quic\" }");
  const LeafMatcher& l = ports.leaf();
  EXPECT_EQ(l.destination_port, 0);
  EXPECT_EQ(l.source_port, 65535);
  EXPECT_EQ(l.destination_port_range, (std::vector<std::uint16_t>{2000, 1000}));
  EXPECT_EQ(l.destination_port_set, (std::vector<std::uint16_t>{443, 80, 443}));
  EXPECT_EQ(l.listener, "");
  EXPECT_EQ(l.transport, "quic");

  EXPECT_TRUE(match_of("{ destination_port_set = [] }").leaf().destination_port_set->empty());
  // A range is read as a plain list of ports, so three numbers are accepted at this stage.
  EXPECT_EQ(match_of("{ destination_port_range = [1, 2, 3] }").leaf().destination_port_range->size(),
            3u);

  // The fifteen leaf fields in order, with the closing bracket left off so that the cases below
  // can change the length. The first element is a string where a composite expects its `all` list,
  // so the value can only be a leaf.
  const std::string fifteen =
      "[\"he\", \"hs\", \"hr\", \"pr\", 443, [1, 2], [3], \"10.0.0.0/8\", \"::/0\", 5, \"l\", "
      "\"socks5\", \"id\", \"tcp\", \"rl\"";
  const auto full = match_of(fifteen + "]");
  ASSERT_FALSE(full.is_composite());
  EXPECT_EQ(full.leaf().reverse_listener, "rl");
  EXPECT_EQ(full.leaf().destination_port_range, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(full.leaf().source_port, 5);

  const auto untagged = [](const std::string& value) {
    return fail("rules = [{ id = \"r\", match = " + value + " }]\n").message;
  };
  // Sixteen elements: the leaf array must match its length exactly, so the extra one is not passed
  // over.
  EXPECT_EQ(untagged(fifteen + ", \"extra\"]"), kUntagged);
  // Cutting at the last comma removes `"rl"` and leaves fourteen elements. No leaf position may be
  // missing, although each key is optional in the table form.
  EXPECT_EQ(untagged(fifteen.substr(0, fifteen.rfind(',')) + "]"), kUntagged);
  // The length is right, but the fifth element, `destination_port`, is a string instead of an
  // integer.
  EXPECT_EQ(untagged("[\"he\", \"hs\", \"hr\", \"pr\", \"443\", [1, 2], [3], \"a\", \"b\", 5, \"l\", "
                     "\"p\", \"i\", \"t\", \"r\"]"),
            kUntagged);
}

}  // namespace
}  // namespace oxbrow::config
