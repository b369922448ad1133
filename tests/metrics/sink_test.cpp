/*
 * Checks what the events reported by serving code do to a Metrics record. Events go in through the
 * MetricsSink and RuntimeMetricsSink pointers, and results are read either straight from the
 * record's families or from the rendered text. The fixture builds a new record for each test, so
 * counts start at zero, and its aliases only group the tests by subject.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.hpp"
#include "metrics/samples.hpp"

namespace oxbrow::metrics {
namespace {

using testing::sample;

// Serving code sees the record only through the two interfaces; the tests do the same.
struct SinkFixture : ::testing::Test {
  // Must stay the first member, because the two interface pointers and the families reference are
  // initialised from it.
  std::shared_ptr<Metrics> record = Metrics::create();
  std::shared_ptr<MetricsSink> sink = record;
  std::shared_ptr<RuntimeMetricsSink> runtime = record;
  const Families& f = record->families();
};

using ConnectionSink = SinkFixture;

struct OutcomeCase {
  ConnectionOutcome outcome;
  bool failure;
};

TEST_F(ConnectionSink, ClosedCountsFailuresOnlyForFailureOutcomes) {
  // Completed and Cancelled are the two outcomes that do not count as failures.
  const OutcomeCase cases[] = {
      {ConnectionOutcome::Completed, false},       {ConnectionOutcome::ClientProtocolError, true},
      {ConnectionOutcome::AuthenticationFailed, true}, {ConnectionOutcome::HandshakeTimedOut, true},
      {ConnectionOutcome::RouteFailed, true},      {ConnectionOutcome::RelayFailed, true},
      {ConnectionOutcome::Cancelled, false},
  };
  std::uint64_t failures = 0;
  std::uint64_t total = 0;
  for (const auto& c : cases) {
    sink->connection_opened();
    // The report lists upstream bytes before downstream bytes. Seven rounds of 100 and 7 give the
    // 700 and 49 checked at the end.
    sink->connection_closed(ConnectionReport{c.outcome, 100, 7});
    ++total;
    failures += c.failure ? 1 : 0;
    // Checked inside the loop so that a mismatch names the outcome that caused it.
    EXPECT_EQ(f.connections_total.value(), total) << static_cast<int>(c.outcome);
    EXPECT_EQ(f.connection_failures_total.value(), failures) << static_cast<int>(c.outcome);
  }
  EXPECT_EQ(f.bytes_upstream_total.value(), 700u);
  EXPECT_EQ(f.bytes_downstream_total.value(), 49u);
  EXPECT_EQ(f.connections_active.value(), 0);
}

TEST_F(ConnectionSink, ActiveGaugeIsAPlainSumAndMayGoNegative) {
  sink->connection_opened();
  sink->connection_opened();
  EXPECT_EQ(f.connections_active.value(), 2);
  sink->connection_closed({});
  sink->connection_closed({});
  // Two opens and three closes leave 2 - 3 = -1. The gauge is not held at zero, and the render
  // prints the minus sign.
  sink->connection_closed({});
  EXPECT_EQ(f.connections_active.value(), -1);
  EXPECT_EQ(sample(runtime->render(), "oxbrow_connections_active"), "-1");
}

TEST_F(ConnectionSink, ByteCountersWrapModulo64Bits) {
  sink->connection_closed({ConnectionOutcome::Completed, std::numeric_limits<std::uint64_t>::max(), 0});
  // The largest 64-bit value plus 3 wraps round to 2.
  sink->connection_closed({ConnectionOutcome::Completed, 3, 0});
  EXPECT_EQ(f.bytes_upstream_total.value(), 2u);
}

TEST_F(ConnectionSink, AuthFailuresAreCounted) {
  sink->record_auth_failure();
  sink->record_auth_failure();
  EXPECT_EQ(sample(runtime->render(), "oxbrow_auth_failures_total_total"), "2");
}

using RouteDecisions = SinkFixture;

TEST_F(RouteDecisions, SameTextsShareOneSeries) {
  sink->record_route_decision("r1", "direct", "ok");
  sink->record_route_decision("r1", "direct", "ok");
  sink->record_route_decision("r1", "direct", "rejected");
  // The third call differs only in its outcome, which is enough for a series of its own.
  EXPECT_EQ(f.route_decisions_total.size(), 2u);
  EXPECT_EQ(f.route_decisions_total.find({"r1", "direct", "ok"})->value(), 2u);
}

TEST_F(RouteDecisions, LabelsAreSanitised) {
  // The literal is split after \x01 because the e and c of "ect" are hex digits and would be read
  // into the escape.
  sink->record_route_decision("a\nb", "dir\x01" "ect", "ok");
  EXPECT_NE(f.route_decisions_total.find({"a_b", "dir_ect", "ok"}), nullptr);
  EXPECT_EQ(f.route_decisions_total.find({"a\nb", "dir\x01" "ect", "ok"}), nullptr);
}

TEST_F(RouteDecisions, RulesDifferingOnlyAfterTheCutShareASeries) {
  // 125 bytes is the longest text kept whole. The two longer rules are both cut to these 125 bytes
  // plus "..." and so share one series with a count of 2, while the bare stem keeps its own.
  const std::string stem(125, 'r');
  sink->record_route_decision(stem + "-one-tail", "direct", "ok");
  sink->record_route_decision(stem + "-another", "direct", "ok");
  sink->record_route_decision(stem, "direct", "ok");
  EXPECT_EQ(f.route_decisions_total.find({stem + "...", "direct", "ok"})->value(), 2u);
  EXPECT_EQ(f.route_decisions_total.find({stem, "direct", "ok"})->value(), 1u);
}

TEST_F(RouteDecisions, ConcurrentRecordsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // All threads use the same ten rule names, so they race to create a series as well as to
        // raise it. A race that made duplicates or dropped counts would break the checks below.
        sink->record_route_decision("rule" + std::to_string(i % 10), "direct", "ok");
        sink->record_upstream_open(t % 2 ? "socks5" : "http", "ok");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.route_decisions_total.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    // Each thread hits a rule 2000 / 10 = 200 times, so eight threads make 1600.
    EXPECT_EQ(f.route_decisions_total.find({"rule" + std::to_string(i), "direct", "ok"})->value(),
              static_cast<std::uint64_t>(kThreads * kPerThread / 10));
  }
  // The four threads with an even number record "http", 2000 times each, which makes 8000.
  EXPECT_EQ(f.upstream_open_total.find({"http", "ok"})->value(),
            static_cast<std::uint64_t>(kThreads / 2 * kPerThread));
}

using UpstreamOpens = SinkFixture;

TEST_F(UpstreamOpens, TextsAreKeptUnchanged) {
  // Unlike route decisions, these labels are neither cleaned nor shortened: the control byte and
  // all 200 characters must be found again.
  sink->record_upstream_open("so\x01" "cks", "ok");
  sink->record_upstream_open_failure("http", std::string(200, 'z'));
  EXPECT_EQ(f.upstream_open_total.find({"so\x01" "cks", "ok"})->value(), 1u);
  EXPECT_EQ(f.upstream_open_failures_total.find({"http", std::string(200, 'z')})->value(), 1u);
}

using RuntimeEvents = SinkFixture;

TEST_F(RuntimeEvents, ReloadCountsFailuresOnlyWhenItFailed) {
  runtime->record_reload(true);
  EXPECT_EQ(f.reload_total.value(), 1u);
  EXPECT_EQ(f.reload_failures_total.value(), 0u);
  // A failed reload counts in both families, so the total includes the failures.
  runtime->record_reload(false);
  EXPECT_EQ(f.reload_total.value(), 2u);
  EXPECT_EQ(f.reload_failures_total.value(), 1u);
}

TEST_F(RuntimeEvents, ConfigGenerationSaturatesAtTheLargestGauge) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The largest signed value still fits, and one more than it (2^63) must be held there instead of
  // turning negative. The closing 0 shows that the gauge can come down again after saturating.
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {7, 7},
      {static_cast<std::uint64_t>(kMax), kMax},
      {std::uint64_t{1} << 63, kMax},
      {std::numeric_limits<std::uint64_t>::max(), kMax},
      {0, 0},
  };
  for (const auto& [generation, shown] : cases) {
    runtime->set_config_generation(generation);
    EXPECT_EQ(f.config_generation.value(), shown) << generation;
  }
}

TEST_F(RuntimeEvents, EachEventRaisesItsOwnFamily) {
  struct Case {
    // A pointer to member lets the table name the event to call on the runtime interface.
    void (RuntimeMetricsSink::*event)();
    const char* sample;
  };
  const Case cases[] = {
      {&RuntimeMetricsSink::record_capability_check_failure,
       "oxbrow_platform_capability_check_failures_total_total"},
      {&RuntimeMetricsSink::record_unix_connection_accepted,
       "oxbrow_unix_listener_connections_accepted_total_total"},
      {&RuntimeMetricsSink::record_unix_bind_failure,
       "oxbrow_unix_listener_bind_failures_total_total"},
      {&RuntimeMetricsSink::record_transparent_connection_accepted,
       "oxbrow_transparent_connections_accepted_total_total"},
      {&RuntimeMetricsSink::record_transparent_original_dst_failure,
       "oxbrow_transparent_original_dst_failed_total_total"},
      {&RuntimeMetricsSink::record_transparent_route_reject,
       "oxbrow_transparent_route_rejects_total_total"},
  };
  int n = 1;
  for (const auto& c : cases) {
    // The first event is sent once, the second twice, and so on up to six, so an event that raises
    // another family gives a wrong number.
    for (int i = 0; i < n; ++i) ((*runtime).*c.event)();
    ++n;
  }
  const auto text = runtime->render();
  n = 1;
  for (const auto& c : cases) EXPECT_EQ(sample(text, c.sample), std::to_string(n++)) << c.sample;
}

TEST_F(RuntimeEvents, UdpAssociationWithoutABlockRaisesGaugeAndTotal) {
  // With no UDP block attached, the event is the only source and has to raise both the gauge and
  // the total itself.
  runtime->record_udp_association_opened();
  runtime->record_udp_association_opened();
  const auto text = runtime->render();
  EXPECT_EQ(sample(text, "oxbrow_udp_associations_active"), "2");
  EXPECT_EQ(sample(text, "oxbrow_udp_associations_total_total"), "2");
}

TEST_F(RuntimeEvents, NothingIsRecordedBeforeAnyEvent) {
  EXPECT_EQ(f.connections_total.value(), 0u);
  EXPECT_EQ(f.config_generation.value(), 0);
  // Labelled families start without any series, not with series at zero.
  EXPECT_EQ(f.route_decisions_total.size(), 0u);
  EXPECT_EQ(f.upstream_health.size(), 0u);
  EXPECT_EQ(f.unsupported_transport_total.size(), 0u);
}

}  // namespace
}  // namespace oxbrow::metrics
