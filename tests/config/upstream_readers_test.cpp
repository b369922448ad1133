// The `upstreams` entries with their `health` and `h2` tables, and the `upstream_groups` entries.

#include <gtest/gtest.h>

#include "fail_table.hpp"

namespace oxbrow::config {
namespace {

using testing::expect_failures;
using testing::fail;
using testing::read_ok;

constexpr const char* kUpstreamKeys = "one of `id`, `uri`, `health`, `h2`";
// In an `h2` array starting `[1, 2, "a"`, the 1 goes to `max_concurrent_streams`, the 2 to
// `pool_size` and "a" to `idle_timeout`.
constexpr const char* kH2Keys =
    "one of `max_concurrent_streams`, `pool_size`, `idle_timeout`, `keepalive_interval`, "
    "`keepalive_timeout`, `stream_receive_window`, `connection_receive_window`, `max_frame_size`, "
    "`max_header_list_size`";
// The two counts in the middle are u32 and the other four fields are strings, which decides the
// type error that an array element gets at each position.
constexpr const char* kHealthKeys =
    "one of `mode`, `interval`, `timeout`, `failures_to_unhealthy`, `successes_to_healthy`, "
    "`initial_state`";
// In array form `members` comes third, so `["g", "round-robin", ["a"], "direct"]` is a full entry.
constexpr const char* kGroupKeys = "one of `id`, `scheduler`, `members`, `fallback`";

// An upstream entry on lines 1 to 3; a test's own lines start at line 4.
const std::string kUpstream = "[[upstreams]]\nid = \"u\"\nuri = \"socks5://127.0.0.1:1080\"\n";

// Returns a copy of the entry, since the parsed file is gone when the function ends. A wrong
// number of entries records a failure without stopping the test and yields an empty entry.
UpstreamConfig only_upstream(const std::string& document) {
  const ConfigFile c = read_ok(document);
  if (!c.upstreams || c.upstreams->size() != 1) {
    ADD_FAILURE() << "expected one upstream in:\n" << document;
    return {};
  }
  return (*c.upstreams)[0];
}

TEST(UpstreamReader, Reads) {
  // The two documents give the fields in opposite order, so equal results also show that key order
  // does not matter.
  const auto table = only_upstream("[[upstreams]]\nuri = \"\"\nid = \"\"\n");
  const auto inline_form = only_upstream("upstreams = [{ id = \"\", uri = \"\" }]");
  EXPECT_EQ(table, inline_form);
  EXPECT_FALSE(table.health.has_value());
  EXPECT_FALSE(table.h2.has_value());

  // An upstream array may stop after `uri`; `health` and `h2` are then absent, as they are in a
  // table that leaves them out.
  const auto pair = only_upstream("upstreams = [[\"u\", \"http://h:1\"]]");
  EXPECT_EQ(pair.uri, "http://h:1");
  EXPECT_FALSE(pair.health.has_value());
  // `{}` gives a table that is present with nothing set, which differs from an absent one. The
  // fifth element lies past the last field and is ignored, even though it is a date.
  const auto five = only_upstream("upstreams = [[\"u\", \"x\", {}, {}, 1979-05-27]]");
  EXPECT_EQ(five.health, HealthConfigToml{});
  EXPECT_EQ(five.h2, H2UpstreamConfig{});

  EXPECT_EQ(only_upstream(kUpstream + "health = {}\n").health, HealthConfigToml{});
  // An empty array gives a list without entries, while a document without the key gives no list at
  // all. Code that reads the result has to keep the two apart.
  EXPECT_TRUE(read_ok("upstreams = []").upstreams->empty());
  EXPECT_FALSE(read_ok("").upstreams.has_value());
}

// Each row holds a document, the message, the path and the line:column. A wrong type points at the
// value and names the field, so `id = 5` gives `upstreams.id` at 2:6. An unknown key points at the
// key itself and a missing field at its entry, both with the path left at `upstreams`. An unknown
// key is reported before a missing field, and with both required fields missing it is `id` that is
// named.
TEST(UpstreamReader, Failures) {
  expect_failures({
      {"[[upstreams]]\nuri = \"x\"\n", "missing field `id`", "upstreams", "1:1"},
      {"[[upstreams]]\n", "missing field `id`", "upstreams", "1:1"},
      {"[[upstreams]]\nid = \"u\"\n", "missing field `uri`", "upstreams", "1:1"},
      {"[[upstreams]]\nID = \"u\"\n", std::string("unknown field `ID`, expected ") + kUpstreamKeys,
       "upstreams", "2:1"},
      {"[[upstreams]]\nid = 5\n", "invalid type: integer `5`, expected a string", "upstreams.id",
       "2:6"},
      {"[[upstreams]]\nid = \"u\"\nuri = 1979-05-27\n", "invalid type: map, expected a string",
       "upstreams.uri", "3:7"},
      {"[upstreams]\nid = \"u\"\n", "invalid type: map, expected a sequence", "upstreams", "1:1"},
      {"[upstreams.health]\nmode = \"tcp_connect\"\n", "invalid type: map, expected a sequence",
       "upstreams", "1:2"},
      {"upstreams = [[\"u\"]]\n", "invalid length 1, expected struct UpstreamConfig with 4 elements",
       "upstreams", "1:14"},
      {"upstreams = [[]]\n", "invalid length 0, expected struct UpstreamConfig with 4 elements",
       "upstreams", "1:14"},
      {"upstreams = [true]\n", "invalid type: boolean `true`, expected struct UpstreamConfig",
       "upstreams", "1:14"},
      {"upstreams = [1979-05-27]\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kUpstreamKeys,
       "upstreams", "1:14"},
      {"upstreams = \"x\"\n", "invalid type: string \"x\", expected a sequence", "upstreams",
       "1:13"},
      {"upstreams = 1\n", "invalid type: integer `1`, expected a sequence", "upstreams", "1:13"},
      {kUpstream + "health = \"x\"\n", "invalid type: string \"x\", expected struct HealthConfigToml",
       "upstreams.health", "4:10"},
      {kUpstream + "h2 = \"x\"\n", "invalid type: string \"x\", expected struct H2UpstreamConfig",
       "upstreams.h2", "4:6"},
      {kUpstream + "[upstreams.health]\nmode = 1\n", "invalid type: integer `1`, expected a string",
       "upstreams.health.mode", "5:8"},
      {kUpstream + "[[upstreams]]\nid = \"v\"\nuri = 3\n[[upstreams]]\nid = 4\n",
       "invalid type: integer `3`, expected a string", "upstreams.uri", "6:7"},
  });
}

TEST(H2Table, ReadsAndFails) {
  // TOML attaches `[upstreams.h2]` to the `[[upstreams]]` entry opened last, so kUpstream has to
  // come first. A header with no keys below it still makes the table present.
  EXPECT_EQ(only_upstream(kUpstream + "[upstreams.h2]\n").h2, H2UpstreamConfig{});
  // Held by value, because the optional belongs to a temporary that is gone at the end of the
  // statement; a reference would dangle.
  const auto pool = *only_upstream(kUpstream + "h2 = { pool_size = 8 }\n").h2;
  EXPECT_EQ(pool.pool_size, 8u);
  EXPECT_FALSE(pool.max_frame_size.has_value());
  // The reader checks types and the u32 range, not meaning: 0, the text `soon` and 4294967295, the
  // largest u32, are kept as given.
  const auto zeros = *only_upstream(kUpstream +
                                    "h2 = { max_concurrent_streams = 0, idle_timeout = \"soon\", "
                                    "max_frame_size = 4294967295 }\n")
                          .h2;
  EXPECT_EQ(zeros.max_concurrent_streams, 0u);
  EXPECT_EQ(zeros.idle_timeout, "soon");
  EXPECT_EQ(zeros.max_frame_size, 4294967295u);
  // Nine fields take the first nine elements and the tenth is ignored. Looking at the fifth and
  // the ninth field shows that no value slipped to a neighbour.
  const auto nine =
      *only_upstream(kUpstream + "h2 = [1, 2, \"a\", \"b\", \"c\", 3, 4, 5, 6, \"extra\"]\n").h2;
  EXPECT_EQ(nine.max_header_list_size, 6u);
  EXPECT_EQ(nine.keepalive_timeout, "c");

  // An integer outside u32 is an invalid value, such as -1 or 4294967296, one above the maximum; a
  // float is an invalid type. Input is read in order, so `pool_size = "8"` fails before `bogus` is
  // reached, and in `[1, 2, 60]` the 60 fails as a string before the array turns out too short.
  // `[[upstreams.h2]]` makes an array of tables, which is read in array form: its first table
  // lands on `max_concurrent_streams`, giving a map where a u32 is expected.
  expect_failures({
      {kUpstream + "h2 = { max_frame_size = 4294967296 }\n",
       "invalid value: integer `4294967296`, expected u32", "upstreams.h2.max_frame_size", "4:25"},
      {kUpstream + "h2 = { pool_size = -1 }\n", "invalid value: integer `-1`, expected u32",
       "upstreams.h2.pool_size", "4:20"},
      {kUpstream + "h2 = { pool_size = 4.5 }\n",
       "invalid type: floating point `4.5`, expected u32", "upstreams.h2.pool_size", "4:20"},
      {kUpstream + "h2 = { idle_timeout = 60 }\n", "invalid type: integer `60`, expected a string",
       "upstreams.h2.idle_timeout", "4:23"},
      {kUpstream + "h2 = { Pool_Size = 1 }\n", std::string("unknown field `Pool_Size`, expected ") +
                                                   kH2Keys,
       "upstreams.h2", "4:8"},
      {kUpstream + "h2 = { max_concurrent_stream = 1 }\n",
       std::string("unknown field `max_concurrent_stream`, expected ") + kH2Keys, "upstreams.h2",
       "4:8"},
      {kUpstream + "h2 = { pool_size = \"8\", bogus = 1 }\n",
       "invalid type: string \"8\", expected u32", "upstreams.h2.pool_size", "4:20"},
      {kUpstream + "h2 = [1, 2]\n",
       "invalid length 2, expected struct H2UpstreamConfig with 9 elements", "upstreams.h2", "4:6"},
      {kUpstream + "h2 = []\n", "invalid length 0, expected struct H2UpstreamConfig with 9 elements",
       "upstreams.h2", "4:6"},
      {kUpstream + "h2 = [1, 2, 60]\n", "invalid type: integer `60`, expected a string",
       "upstreams.h2", "4:13"},
      {kUpstream + "[[upstreams.h2]]\npool_size = 1\n", "invalid type: map, expected u32",
       "upstreams.h2", "4:1"},
      {kUpstream + "h2 = true\n", "invalid type: boolean `true`, expected struct H2UpstreamConfig",
       "upstreams.h2", "4:6"},
      {kUpstream + "h2 = 1979-05-27\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kH2Keys, "upstreams.h2",
       "4:6"},
  });
}

TEST(HealthTable, ReadsAndFails) {
  // In table form a field may stand alone; the ones left out stay unset instead of getting a
  // default here.
  const auto interval = *only_upstream(kUpstream + "health = { interval = \"10s\" }\n").health;
  EXPECT_EQ(interval.interval, "10s");
  EXPECT_FALSE(interval.mode.has_value());
  // `mode` and `initial_state` are plain text at this stage: "TCP" keeps its capitals and "odd" is
  // accepted.
  const auto counts = *only_upstream(kUpstream +
                                     "health = { successes_to_healthy = 0, failures_to_unhealthy = "
                                     "4294967295, mode = \"TCP\", initial_state = \"odd\" }\n")
                           .health;
  EXPECT_EQ(counts.successes_to_healthy, 0u);
  EXPECT_EQ(counts.failures_to_unhealthy, 4294967295u);
  EXPECT_EQ(counts.mode, "TCP");
  // The seventh element is ignored. The 4 has to land in `successes_to_healthy`, next to the 3 for
  // `failures_to_unhealthy`; two fields of the same type could be swapped without any type error.
  const auto six =
      *only_upstream(kUpstream + "health = [\"m\", \"1s\", \"2s\", 3, 4, \"healthy\", 7]\n").health;
  EXPECT_EQ(six.initial_state, "healthy");
  EXPECT_EQ(six.successes_to_healthy, 4u);

  // In array form all six elements are needed, although a table may leave fields out, so `["m",
  // "i"]` is a length error. A bad element is reported under the path of the table with no field
  // name: the "3" gives `upstreams.health` at 4:26. `[[upstreams.health]]` puts a map on `mode`,
  // which expects a string. Key names are case-sensitive, so `Mode` is unknown.
  expect_failures({
      {kUpstream + "health = { interval = 10 }\n", "invalid type: integer `10`, expected a string",
       "upstreams.health.interval", "4:23"},
      {kUpstream + "health = { successes_to_healthy = 4294967296 }\n",
       "invalid value: integer `4294967296`, expected u32", "upstreams.health.successes_to_healthy",
       "4:35"},
      {kUpstream + "health = { successes_to_healthy = -1 }\n",
       "invalid value: integer `-1`, expected u32", "upstreams.health.successes_to_healthy", "4:35"},
      {kUpstream + "health = { failures_to_unhealthy = true }\n",
       "invalid type: boolean `true`, expected u32", "upstreams.health.failures_to_unhealthy",
       "4:36"},
      {kUpstream + "health = [\"m\", \"i\"]\n",
       "invalid length 2, expected struct HealthConfigToml with 6 elements", "upstreams.health",
       "4:10"},
      {kUpstream + "health = []\n",
       "invalid length 0, expected struct HealthConfigToml with 6 elements", "upstreams.health",
       "4:10"},
      {kUpstream + "health = [\"m\", \"i\", \"t\", \"3\"]\n",
       "invalid type: string \"3\", expected u32", "upstreams.health", "4:26"},
      {kUpstream + "[[upstreams.health]]\nmode = \"m\"\n", "invalid type: map, expected a string",
       "upstreams.health", "4:1"},
      {kUpstream + "health = true\n",
       "invalid type: boolean `true`, expected struct HealthConfigToml", "upstreams.health", "4:10"},
      {kUpstream + "health = 1979-05-27\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kHealthKeys,
       "upstreams.health", "4:10"},
      {kUpstream + "health = { Mode = \"m\" }\n",
       std::string("unknown field `Mode`, expected ") + kHealthKeys, "upstreams.health", "4:12"},
  });
}

TEST(UpstreamGroupReader, ReadsAndFails) {
  // The first group has only the required fields, given in reverse order; the second sets all
  // four.
  const auto c = read_ok(
      "[[upstream_groups]]\nmembers = [\"a\", \"b\", \"a\"]\nid = \"g\"\n"
      "[[upstream_groups]]\nid = \"h\"\nmembers = []\nscheduler = \"\"\nfallback = \"odd\"\n");
  // Stops the test on a wrong size, because the lines below index both entries.
  ASSERT_EQ(c.upstream_groups->size(), 2u);
  const auto& g = (*c.upstream_groups)[0];
  // The repeated "a" is kept and the order is unchanged: the reader does not remove duplicates.
  EXPECT_EQ(g.members, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_FALSE(g.scheduler.has_value());
  EXPECT_FALSE(g.fallback.has_value());
  EXPECT_EQ((*c.upstream_groups)[1].scheduler, "");
  // `members` must be given but may be empty; leaving it out is an error, as the table below
  // shows.
  EXPECT_TRUE((*c.upstream_groups)[1].members.empty());

  // The fifth element is ignored, as for upstreams.
  const auto array = read_ok("upstream_groups = [[\"g\", \"round-robin\", [\"a\"], \"direct\", 5]]");
  EXPECT_EQ((*array.upstream_groups)[0].fallback, "direct");
  EXPECT_TRUE(read_ok("upstream_groups = []").upstream_groups->empty());

  // Three elements are too few for a group array, even though `fallback`, the missing one, is
  // optional in a table; an upstream array may drop its optional tail. A bad member is located by
  // position alone: the 1 in `["a", 1]` gives `upstream_groups.members` at 3:17, with no index in
  // the path. In the last row 1:48 is the start of the second inline table, the one without
  // `members`, and not the start of the whole array.
  expect_failures({
      {"[[upstream_groups]]\nmembers = [\"a\"]\n", "missing field `id`", "upstream_groups", "1:1"},
      {"[[upstream_groups]]\n", "missing field `id`", "upstream_groups", "1:1"},
      {"[[upstream_groups]]\nid = \"g\"\n", "missing field `members`", "upstream_groups", "1:1"},
      {"[[upstream_groups]]\nMembers = []\n",
       std::string("unknown field `Members`, expected ") + kGroupKeys, "upstream_groups", "2:1"},
      {"[[upstream_groups]]\nid = \"g\"\nscheduler = 1\n",
       "invalid type: integer `1`, expected a string", "upstream_groups.scheduler", "3:13"},
      {"[[upstream_groups]]\nid = \"g\"\nmembers = \"a\"\n",
       "invalid type: string \"a\", expected a sequence", "upstream_groups.members", "3:11"},
      {"[[upstream_groups]]\nid = \"g\"\nmembers = [\"a\", 1]\n",
       "invalid type: integer `1`, expected a string", "upstream_groups.members", "3:17"},
      {"upstream_groups = [[\"g\", \"s\", [\"a\"]]]\n",
       "invalid length 3, expected struct UpstreamGroupConfig with 4 elements", "upstream_groups",
       "1:20"},
      {"[upstream_groups]\nid = \"g\"\n", "invalid type: map, expected a sequence", "upstream_groups",
       "1:1"},
      {"upstream_groups = 1\n", "invalid type: integer `1`, expected a sequence", "upstream_groups",
       "1:19"},
      {"upstream_groups = [\"g\"]\n",
       "invalid type: string \"g\", expected struct UpstreamGroupConfig", "upstream_groups", "1:20"},
      {"upstream_groups = [1979-05-27]\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kGroupKeys,
       "upstream_groups", "1:20"},
      {"upstream_groups = [{ id = \"a\", members = [] }, { id = \"b\" }, { id = \"c\", members = [] }]\n",
       "missing field `members`", "upstream_groups", "1:48"},
  });
}

}  // namespace
}  // namespace oxbrow::config
