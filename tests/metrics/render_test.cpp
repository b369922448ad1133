/*
 * Checks the text that render() produces: its fixed form for an unused record, the order of lines
 * and labels, and the escaping of label values. A golden file pins the whole fresh text, smaller
 * tests look for exact pieces of it, and promtool then parses the text of a busy record to show
 * that an outside reader accepts it. The promtool tests fail when that program is not installed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/metrics.hpp"
#include "metrics/samples.hpp"
#include "support/process.hpp"
#include "support/source_tree.hpp"

namespace oxbrow::metrics {
namespace {

using testing::sample;

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line endings as they are, since the golden text is compared byte for byte. A
  // file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline does not produce an extra empty line, so the last entry is the last line of
  // the text.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Render, FreshRecordMatchesTheGoldenText) {
  const auto golden =
      read_file(test_support::source_dir() / "tests/metrics/fresh_render.golden");
  // Without this stop, a missing file would show up as a confusing mismatch with an empty text.
  ASSERT_FALSE(golden.empty()) << "golden text missing";
  auto record = Metrics::create();
  EXPECT_EQ(record->family_count(), 76u);
  EXPECT_EQ(record->render(), golden);
}

TEST(Render, FreshRecordShape) {
  const auto lines = lines_of(Metrics::create()->render());
  int help = 0, type = 0, samples = 0;
  for (const auto& line : lines) {
    if (line.rfind("# HELP oxbrow_", 0) == 0) {
      ++help;
      // Every help text is expected to end with a full stop.
      EXPECT_EQ(line.back(), '.') << line;
    } else if (line.rfind("# TYPE oxbrow_", 0) == 0) {
      ++type;
    } else if (line != "# EOF") {
      ++samples;
      // A new record has counted nothing, so each sample line must end in the value 0.
      EXPECT_EQ(line.substr(line.size() - 2), " 0") << line;
    }
  }
  EXPECT_EQ(help, 76);
  EXPECT_EQ(type, 76);
  // There are fewer samples than families because a labelled family prints its HELP and TYPE lines
  // but no sample until a set of labels is recorded.
  EXPECT_EQ(samples, 69);
  EXPECT_EQ(lines.back(), "# EOF");
}

TEST(Render, CountersDoubleTheirSuffixAndLabelsKeepFieldOrder) {
  auto record = Metrics::create();
  for (int i = 0; i < 3; ++i) record->record_reload(true);
  record->record_route_decision("r1", "direct", "ok");
  const auto text = record->render();
  // The HELP and TYPE lines use the family name with one _total, while the sample line adds a
  // second.
  const std::string expected =
      "# HELP oxbrow_reload_total Total config reload attempts.\n"
      "# TYPE oxbrow_reload_total counter\n"
      "oxbrow_reload_total_total 3\n";
  EXPECT_NE(text.find(expected), std::string::npos);
  // Ending the expected text at the next family's header shows that the route family has exactly
  // one sample and that its neighbour follows directly.
  const std::string route =
      "# HELP oxbrow_route_decisions_total Route decisions by rule, action, outcome.\n"
      "# TYPE oxbrow_route_decisions_total counter\n"
      "oxbrow_route_decisions_total_total{rule=\"r1\",action=\"direct\",outcome=\"ok\"} 1\n"
      "# HELP oxbrow_upstream_health ";
  EXPECT_NE(text.find(route), std::string::npos);
}

TEST(Render, LabelValuesAreEscaped) {
  auto record = Metrics::create();
  record->record_route_decision("say \"hi\" \\ there", "direct", "ok");
  record->record_upstream_open("line\nfeed", "ok");
  const auto text = record->render();
  // The last space on a line separates name and value, so sample() can look up a series whose
  // label itself contains spaces.
  EXPECT_EQ(sample(text, "oxbrow_route_decisions_total_total{rule=\"say \\\"hi\\\" \\\\ there\","
                         "action=\"direct\",outcome=\"ok\"}"),
            "1");
  EXPECT_EQ(sample(text, "oxbrow_upstream_open_total_total{protocol=\"line\\nfeed\",outcome=\"ok\"}"),
            "1");
}

// Runs promtool's metrics check on a text, with its diagnostics captured.
test_support::Finished promtool_check(const std::string& text) {
  return test_support::run_program({"promtool", "check", "metrics"}, {.input = text});
}

// A busy record: every kind of family has samples, including label values that need escaping.
std::string busy_render() {
  auto record = Metrics::create();
  auto udp = std::make_shared<udp::UdpRelayStats>();
  record->attach_udp_stats(udp);
  record->connection_opened();
  record->connection_closed({ConnectionOutcome::RelayFailed, 10, 20});
  record->record_route_decision("quote \" back \\ nl \n", "upstream group g", "ok");
  record->record_upstream_open("http", "line\nfeed \"q\" \\");
  record->record_upstream_open_failure("socks5", "refused");
  record->set_config_generation(9);
  udp->decode_errors.store(2);
  udp->associations_active.store(3);
  // Opened and closed rise together: both outcomes get a sample, and the process-wide block gains
  // no open stream that a later test would see.
  protocol::http::h2_connect_stats().streams_opened.fetch_add(1);
  protocol::http::h2_connect_stats().streams_closed.fetch_add(1);
  return record->render();
}

TEST(Promtool, ParsesTheTextWithOnlyTheDoubledSuffixLint) {
  ASSERT_TRUE(test_support::have_program("promtool")) << "(Debian package prometheus provides it)";
  const auto text = busy_render();
  const auto result = promtool_check(text);
  // 0: clean; 3: lint findings only. Anything else is a parse failure.
  ASSERT_TRUE(result.code == 0 || result.code == 3) << result.code << "\n" << result.out << result.err;
  // The doubled suffix makes the parser see each counter's samples under a name of its own,
  // which has no help line; that is the one finding expected.
  const std::string doubled_suffix = "_total_total no help text";
  int findings = 0;
  for (const auto& line : lines_of(result.out + result.err)) {
    if (line.empty()) continue;
    ++findings;
    // A line passes only if it is a single metric name followed by the expected words, such as
    // "oxbrow_reload_total_total no help text". Comparing the first space with the start of " no
    // help" rules out longer messages that merely end alike.
    const bool expected = line.rfind("oxbrow_", 0) == 0 && line.size() > doubled_suffix.size() &&
                          line.ends_with(doubled_suffix) && line.find(' ') == line.find(" no help");
    EXPECT_TRUE(expected) << line;
  }
  // With no output the loop above would check nothing and still pass.
  EXPECT_GT(findings, 0) << "expected the doubled-suffix findings";
}

TEST(Promtool, RefusesAnUnescapedLabelValue) {
  ASSERT_TRUE(test_support::have_program("promtool")) << "(Debian package prometheus provides it)";
  // The quote inside b"c is left bare. Exit code 1 shows that promtool does notice broken
  // escaping, which gives the test above its worth.
  const auto result = promtool_check(
      "# HELP x_total A.\n# TYPE x_total counter\nx_total{a=\"b\"c\"} 1\n# EOF\n");
  EXPECT_EQ(result.code, 1) << result.out << result.err;
}

}  // namespace
}  // namespace oxbrow::metrics
