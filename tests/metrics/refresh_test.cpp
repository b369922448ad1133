/*
 * Checks how render() pulls numbers out of shared atomic words into a Metrics record and prints
 * them. The tests change words in the UDP, Shadowsocks and HTTP/2 blocks or in the runtime
 * counters, render, and look up one series of the text with sample(). Counters take the rise of a
 * word since it was last looked at, starting from its value when the block was attached or, for
 * HTTP/2, when the record was built; gauges take the present level. The HTTP/2 block is shared by
 * the whole process, so the tests work relative to what it already holds, while the other blocks
 * are new for each test.
 */
#include <gtest/gtest.h>

#include <atomic>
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

using protocol::http::H2ConnectStats;
using protocol::shadowsocks::ShadowsocksStats;
using udp::UdpRelayStats;
using testing::sample;
using testing::samples_of;
using Word = std::atomic<std::uint64_t>;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Kept as text because sample() returns the value as printed: 9223372036854775807.
const std::string kMaxGauge = std::to_string(std::numeric_limits<std::int64_t>::max());

// The HTTP/2 block lives for the whole process; put its levels back in balance so that records
// built by later tests start with no open connections or streams.
struct BlockFixture : ::testing::Test {
  // Built before the test body runs, so whatever the body adds to the HTTP/2 words counts in full
  // for this record.
  std::shared_ptr<Metrics> record = Metrics::create();
  std::shared_ptr<UdpRelayStats> udp = std::make_shared<UdpRelayStats>();
  std::shared_ptr<ShadowsocksStats> ss = std::make_shared<ShadowsocksStats>();
  H2ConnectStats& h2 = protocol::http::h2_connect_stats();

  void TearDown() override {
    // Only the opened and closed pairs need this, since gauges show their difference. Other words
    // may stay above zero, because a new record counts from where they stand.
    h2.connections_closed.store(h2.connections_opened.load());
    h2.streams_closed.store(h2.streams_opened.load());
  }
};

struct WordCase {
  // A pointer to member lets one table name the words of a block. It is applied as (*udp).*word
  // because shared_ptr has no ->* operator.
  Word UdpRelayStats::*word;
  const char* sample;
};

// Each summed word feeds its own family: give every word a distinct value and find each value
// under the family it belongs to.
TEST_F(BlockFixture, EveryUdpWordFeedsItsFamily) {
  // These words are running totals, shown as counters. Decode errors belong to a labelled family,
  // so that key has to include the label exactly as printed.
  const WordCase rises[] = {
      {&UdpRelayStats::associations_total, "oxbrow_udp_associations_total_total"},
      {&UdpRelayStats::association_failures, "oxbrow_udp_association_failures_total_total"},
      {&UdpRelayStats::association_timeouts, "oxbrow_udp_association_timeouts_total_total"},
      {&UdpRelayStats::packets_up, "oxbrow_udp_packets_up_total_total"},
      {&UdpRelayStats::packets_down, "oxbrow_udp_packets_down_total_total"},
      {&UdpRelayStats::bytes_up, "oxbrow_udp_bytes_up_total_total"},
      {&UdpRelayStats::bytes_down, "oxbrow_udp_bytes_down_total_total"},
      {&UdpRelayStats::dropped_packets, "oxbrow_udp_dropped_packets_total_total"},
      {&UdpRelayStats::dropped_encode_errors, "oxbrow_udp_dropped_encode_errors_total_total"},
      {&UdpRelayStats::dropped_send_errors, "oxbrow_udp_dropped_send_errors_total_total"},
      {&UdpRelayStats::dropped_response_channel_full,
       "oxbrow_udp_dropped_response_channel_full_total_total"},
      {&UdpRelayStats::target_flows_total, "oxbrow_udp_target_flows_total_total"},
      {&UdpRelayStats::decode_errors, "oxbrow_udp_decode_errors_total_total{kind=\"total\"}"},
      {&UdpRelayStats::upstream_associations_total,
       "oxbrow_udp_upstream_associations_total_total"},
      {&UdpRelayStats::upstream_packets_up, "oxbrow_udp_upstream_packets_up_total_total"},
      {&UdpRelayStats::upstream_packets_down, "oxbrow_udp_upstream_packets_down_total_total"},
      {&UdpRelayStats::upstream_bytes_up, "oxbrow_udp_upstream_bytes_up_total_total"},
      {&UdpRelayStats::upstream_bytes_down, "oxbrow_udp_upstream_bytes_down_total_total"},
      {&UdpRelayStats::upstream_failures, "oxbrow_udp_upstream_failures_total_total"},
      {&UdpRelayStats::standalone_flows_total, "oxbrow_standalone_udp_flows_total_total"},
      {&UdpRelayStats::standalone_packets_in, "oxbrow_standalone_udp_packets_in_total_total"},
      {&UdpRelayStats::standalone_packets_out, "oxbrow_standalone_udp_packets_out_total_total"},
      {&UdpRelayStats::standalone_bytes_in, "oxbrow_standalone_udp_bytes_in_total_total"},
      {&UdpRelayStats::standalone_bytes_out, "oxbrow_standalone_udp_bytes_out_total_total"},
      {&UdpRelayStats::standalone_malformed, "oxbrow_standalone_udp_malformed_total_total"},
      {&UdpRelayStats::standalone_rejected, "oxbrow_standalone_udp_rejected_total_total"},
      {&UdpRelayStats::standalone_flow_reaps, "oxbrow_standalone_udp_flow_reaps_total_total"},
  };
  // These words are present levels, shown as gauges, and their names have no counter suffix.
  const WordCase levels[] = {
      {&UdpRelayStats::associations_active, "oxbrow_udp_associations_active"},
      {&UdpRelayStats::target_flows_active, "oxbrow_udp_target_flows_active"},
      {&UdpRelayStats::upstream_associations_active, "oxbrow_udp_upstream_associations_active"},
      {&UdpRelayStats::standalone_flows_active, "oxbrow_standalone_udp_flows_active"},
  };
  // Attached while the words are still zero. Counting starts at the value found here, so attaching
  // after the stores below would leave the counters at 0.
  record->attach_udp_stats(udp);
  std::uint64_t value = 1000;
  // The numbering runs on through both tables: associations_total gets 1001, the last counter
  // 1027, and the levels 1028 to 1031. No two words share a value, so two crossed words would show
  // up as a mismatch.
  for (const auto& c : rises) ((*udp).*c.word).store(++value);
  for (const auto& c : levels) ((*udp).*c.word).store(++value);
  // This word feeds no family: the series of nearly the same name must still read 0 at the end,
  // despite the 99 stored here.
  udp->unsupported_upstream.store(99);

  const auto text = record->render();
  // Starting again from 1000 and walking the tables in the same order gives back the value stored
  // for each word. Both loops must keep the order used for storing.
  value = 1000;
  for (const auto& c : rises) EXPECT_EQ(sample(text, c.sample), std::to_string(++value)) << c.sample;
  for (const auto& c : levels) EXPECT_EQ(sample(text, c.sample), std::to_string(++value)) << c.sample;
  EXPECT_EQ(sample(text, "oxbrow_udp_unsupported_upstream_total_total"), "0");
}

struct SsCase {
  Word ShadowsocksStats::*word;
  const char* sample;
};

TEST_F(BlockFixture, EveryShadowsocksWordFeedsItsFamily) {
  // Gauges and counters can share one table here, because a block attached at zero shows the
  // stored number for both: sessions_active 501, sessions_total 502, and so on to udp_active_flows
  // at 514.
  const SsCase words[] = {
      {&ShadowsocksStats::sessions_active, "oxbrow_shadowsocks_tcp_sessions_active"},
      {&ShadowsocksStats::sessions_total, "oxbrow_shadowsocks_tcp_sessions_total_total"},
      {&ShadowsocksStats::upstream_sessions_total,
       "oxbrow_shadowsocks_tcp_upstream_sessions_total_total"},
      {&ShadowsocksStats::decrypt_failures, "oxbrow_shadowsocks_tcp_decrypt_failures_total_total"},
      {&ShadowsocksStats::frame_parse_failures,
       "oxbrow_shadowsocks_tcp_frame_parse_failures_total_total"},
      {&ShadowsocksStats::unsupported_method_rejects,
       "oxbrow_shadowsocks_tcp_unsupported_method_rejects_total_total"},
      {&ShadowsocksStats::active_flows, "oxbrow_shadowsocks_tcp_active_flows"},
      {&ShadowsocksStats::udp_packets_in, "oxbrow_shadowsocks_udp_packets_in_total_total"},
      {&ShadowsocksStats::udp_packets_out, "oxbrow_shadowsocks_udp_packets_out_total_total"},
      {&ShadowsocksStats::udp_bytes_in, "oxbrow_shadowsocks_udp_bytes_in_total_total"},
      {&ShadowsocksStats::udp_bytes_out, "oxbrow_shadowsocks_udp_bytes_out_total_total"},
      {&ShadowsocksStats::udp_decrypt_failures,
       "oxbrow_shadowsocks_udp_decrypt_failures_total_total"},
      {&ShadowsocksStats::udp_unsupported_method_rejects,
       "oxbrow_shadowsocks_udp_unsupported_method_rejects_total_total"},
      {&ShadowsocksStats::udp_active_flows, "oxbrow_shadowsocks_udp_active_flows"},
  };
  record->attach_shadowsocks_stats(ss);
  std::uint64_t value = 500;
  for (const auto& c : words) ((*ss).*c.word).store(++value);
  const auto text = record->render();
  value = 500;
  for (const auto& c : words) EXPECT_EQ(sample(text, c.sample), std::to_string(++value)) << c.sample;
}

TEST_F(BlockFixture, WordGoingBackwardsAddsNothingThenCountsAgainFromThere) {
  record->attach_udp_stats(udp);
  // The first render adds 10. The second finds 4, below the 10 seen before, so it adds nothing but
  // takes 4 as the new starting point. The third adds 6 - 4 = 2, which makes 12.
  const std::uint64_t steps[] = {10, 4, 6};
  const char* shown[] = {"10", "10", "12"};
  for (int i = 0; i < 3; ++i) {
    udp->packets_up.store(steps[i]);
    // Rendering inside the loop matters: a word is only looked at during a render, so a step
    // without one would go unnoticed.
    EXPECT_EQ(sample(record->render(), "oxbrow_udp_packets_up_total_total"), shown[i]) << i;
  }
}

TEST_F(BlockFixture, RendersWithoutEventsGiveTheSameText) {
  record->attach_udp_stats(udp);
  record->attach_shadowsocks_stats(ss);
  udp->bytes_down.store(40);
  ss->udp_bytes_in.store(9);
  // Added rather than stored, since earlier tests may have left a count in this block. The record
  // shows just the rise of 5.
  h2.bytes_relayed.fetch_add(5);
  const auto first = record->render();
  // The second render finds no new rise in any word, so it must add nothing. Adding whole values
  // again would turn the 40 into 80.
  EXPECT_EQ(record->render(), first);
  EXPECT_EQ(sample(first, "oxbrow_udp_bytes_down_total_total"), "40");
  EXPECT_EQ(sample(first, "oxbrow_h2_bytes_relayed_total_total"), "5");
}

TEST_F(BlockFixture, CountingStartsFromTheBlockAtAttachment) {
  // Both words are raised before attachment, so the 50 and the 30 become starting points. Only the
  // later 2 and 3 are counted.
  udp->packets_down.store(50);
  ss->sessions_total.store(30);
  record->attach_udp_stats(udp);
  record->attach_shadowsocks_stats(ss);
  udp->packets_down.fetch_add(2);
  ss->sessions_total.fetch_add(3);
  const auto text = record->render();
  EXPECT_EQ(sample(text, "oxbrow_udp_packets_down_total_total"), "2");
  EXPECT_EQ(sample(text, "oxbrow_shadowsocks_tcp_sessions_total_total"), "3");
}

TEST_F(BlockFixture, AttachingANewBlockReplacesTheOldOne) {
  record->attach_udp_stats(udp);
  udp->packets_up.store(5);
  EXPECT_EQ(sample(record->render(), "oxbrow_udp_packets_up_total_total"), "5");

  auto next = std::make_shared<UdpRelayStats>();
  // The new block arrives with 100 already on it, which must not be counted as a rise.
  next->packets_up.store(100);
  record->attach_udp_stats(next);
  udp->packets_up.store(1000);  // the dropped block no longer counts
  next->packets_up.store(101);
  // The counter keeps its 5 from the old block and gains 101 - 100 = 1 from the new one. Counting
  // the old block's later 1000 or the new block's first 100 would give a far larger number.
  EXPECT_EQ(sample(record->render(), "oxbrow_udp_packets_up_total_total"), "6");
  EXPECT_EQ(udp.use_count(), 1);  // the record let the old block go
}

TEST_F(BlockFixture, LevelsSaturateAtTheLargestGauge) {
  record->attach_udp_stats(udp);
  record->attach_shadowsocks_stats(ss);
  udp->target_flows_active.store(kMaxU64);
  // 2^63 is one more than the largest signed 64-bit value, so it is the smallest level that has to
  // be held back. A plain conversion would print it as a negative number.
  ss->udp_active_flows.store(std::uint64_t{1} << 63);
  const auto text = record->render();
  EXPECT_EQ(sample(text, "oxbrow_udp_target_flows_active"), kMaxGauge);
  EXPECT_EQ(sample(text, "oxbrow_shadowsocks_udp_active_flows"), kMaxGauge);
}

TEST_F(BlockFixture, DecodeErrorSeriesAppearsAtItsFirstRiseAndStays) {
  record->attach_udp_stats(udp);
  const std::string series = "oxbrow_udp_decode_errors_total_total{kind=\"total\"}";
  // A labelled family has no sample line before its first event, so the series is missing rather
  // than 0.
  EXPECT_EQ(sample(record->render(), series), "absent");
  udp->decode_errors.store(3);
  EXPECT_EQ(sample(record->render(), series), "3");
  // Nothing rose since the previous render, yet the series stays with its old value.
  EXPECT_EQ(sample(record->render(), series), "3");
}

TEST_F(BlockFixture, UdpBlockIsTheOneSourceOfTheAssociationTotal) {
  record->attach_udp_stats(udp);
  // The relay counts the association in its block and the runtime reports the same one.
  udp->associations_active.fetch_add(1);
  // The same association is reported twice, once in the block and once as an event. With a block
  // attached the event must not raise the total, or it would read 2.
  udp->associations_total.fetch_add(1);
  record->record_udp_association_opened();
  const auto text = record->render();
  EXPECT_EQ(sample(text, "oxbrow_udp_associations_total_total"), "1");
  EXPECT_EQ(sample(text, "oxbrow_udp_associations_active"), "1");
}

TEST_F(BlockFixture, AttachedBlockOverwritesTheAssociationGauge) {
  // These two events come before any block is attached, so they raise the gauge and the total
  // directly to 2.
  record->record_udp_association_opened();
  record->record_udp_association_opened();
  record->attach_udp_stats(udp);
  // The gauge takes the level in the block, so 1 replaces the earlier 2. The total is only added
  // to, and the block's own total has not risen, so it keeps the 2 from the events.
  udp->associations_active.store(1);
  const auto text = record->render();
  EXPECT_EQ(sample(text, "oxbrow_udp_associations_active"), "1");
  EXPECT_EQ(sample(text, "oxbrow_udp_associations_total_total"), "2");
}

TEST_F(BlockFixture, H2TotalsStartFromTheBlockWhenTheRecordIsBuilt) {
  // The fixture's record was built before these additions and would count them. The one under test
  // is built after them.
  h2.connections_opened.fetch_add(4);
  h2.streams_opened.fetch_add(6);
  h2.goaway_received.fetch_add(2);
  // An earlier service's traffic is already in the block; a new record must not take it over.
  auto later = Metrics::create();
  // Plain families print 0 at once, but the labelled stream family has no line until its first
  // rise, which is why the expected texts differ.
  auto text = later->render();
  EXPECT_EQ(sample(text, "oxbrow_h2_connections_total_total"), "0");
  EXPECT_EQ(sample(text, "oxbrow_h2_goaway_total_total"), "0");
  EXPECT_EQ(sample(text, "oxbrow_h2_streams_total_total{upstream_id=\"h2\",outcome=\"opened\"}"),
            "absent");

  // Just these rises belong to the new record: 1 connection, 2 streams opened and 1 closed,
  // without the 4 and 6 added before it was built.
  h2.connections_opened.fetch_add(1);
  h2.streams_opened.fetch_add(2);
  h2.streams_closed.fetch_add(1);
  text = later->render();
  EXPECT_EQ(sample(text, "oxbrow_h2_connections_total_total"), "1");
  EXPECT_EQ(sample(text, "oxbrow_h2_streams_total_total{upstream_id=\"h2\",outcome=\"opened\"}"),
            "2");
  EXPECT_EQ(sample(text, "oxbrow_h2_streams_total_total{upstream_id=\"h2\",outcome=\"closed\"}"),
            "1");
}

TEST_F(BlockFixture, H2EveryWordFeedsItsFamily) {
  struct Case {
    Word H2ConnectStats::*word;
    const char* sample;
  };
  const Case cases[] = {
      {&H2ConnectStats::goaway_received, "oxbrow_h2_goaway_total_total"},
      {&H2ConnectStats::handshake_failures, "oxbrow_h2_handshake_failures_total_total"},
      {&H2ConnectStats::auth_failures, "oxbrow_h2_auth_failures_total_total"},
      {&H2ConnectStats::flow_control_stalls, "oxbrow_h2_flow_control_stalls_total_total"},
      {&H2ConnectStats::pool_exhausted, "oxbrow_h2_pool_exhausted_total_total"},
      {&H2ConnectStats::bytes_relayed, "oxbrow_h2_bytes_relayed_total_total"},
  };
  // The words get rises of 1 to 6 in table order, so a word feeding the wrong family shows the
  // wrong number. Adding instead of storing keeps counts from earlier tests out of the result.
  std::uint64_t n = 1;
  for (const auto& c : cases) (h2.*c.word).fetch_add(n++);
  h2.connections_opened.fetch_add(3);
  h2.connections_closed.fetch_add(1);
  h2.streams_opened.fetch_add(5);
  h2.streams_closed.fetch_add(2);
  const auto text = record->render();
  n = 1;
  for (const auto& c : cases) EXPECT_EQ(sample(text, c.sample), std::to_string(n++)) << c.sample;
  EXPECT_EQ(sample(text, "oxbrow_h2_connections_total_total"), "3");
  // The gauges show opened minus closed as the block holds them, so the expected levels are read
  // from the block. Starting in balance, that is 3 - 1 = 2 connections and 5 - 2 = 3 streams.
  const auto open_connections = h2.connections_opened.load() - h2.connections_closed.load();
  const auto open_streams = h2.streams_opened.load() - h2.streams_closed.load();
  EXPECT_EQ(sample(text, "oxbrow_h2_connections_active"), std::to_string(open_connections));
  EXPECT_EQ(sample(text, "oxbrow_h2_streams_active"), std::to_string(open_streams));
}

TEST_F(BlockFixture, H2LevelIsNeverBelowZero) {
  // Closed is put ahead of opened. An unsigned subtraction would wrap round to a huge number here,
  // and the gauge must show 0 instead.
  h2.streams_closed.store(h2.streams_opened.load() + 3);
  h2.connections_closed.store(h2.connections_opened.load() + 1);
  const auto text = record->render();
  EXPECT_EQ(sample(text, "oxbrow_h2_streams_active"), "0");
  EXPECT_EQ(sample(text, "oxbrow_h2_connections_active"), "0");
}

TEST_F(BlockFixture, RuntimeSourcesAddToTheDirectEvents) {
  auto accepted = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto lookups_failed = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Attached at zero, so later values of the two counters count from the start.
  record->attach_runtime_sources(accepted, lookups_failed);
  accepted->store(4);
  lookups_failed->store(1);
  // One event goes straight to the record while the shared counter holds 4, and the family shows
  // the sum, 5.
  record->record_transparent_connection_accepted();
  auto text = record->render();
  EXPECT_EQ(sample(text, "oxbrow_transparent_connections_accepted_total_total"), "5");
  EXPECT_EQ(sample(text, "oxbrow_transparent_original_dst_failed_total_total"), "1");
  // The counter moves from 4 to 6, so the next render adds 2 to the 5 already shown and keeps the
  // direct event.
  accepted->store(6);
  text = record->render();
  EXPECT_EQ(sample(text, "oxbrow_transparent_connections_accepted_total_total"), "7");
}

TEST_F(BlockFixture, UnattachedSourcesAreSkipped) {
  // Both blocks carry counts but are never attached, so the render has to leave their families at
  // 0.
  udp->packets_up.store(10);
  ss->sessions_total.store(10);
  const auto text = record->render();
  EXPECT_EQ(sample(text, "oxbrow_udp_packets_up_total_total"), "0");
  EXPECT_EQ(sample(text, "oxbrow_shadowsocks_tcp_sessions_total_total"), "0");
}

// Renders that overlap each other and the writers still count every increase exactly once.
TEST_F(BlockFixture, OverlappingRendersCountEachRiseOnce) {
  record->attach_udp_stats(udp);
  record->attach_shadowsocks_stats(ss);
  auto accepted = std::make_shared<std::atomic<std::uint64_t>>(0);
  record->attach_runtime_sources(accepted, std::make_shared<std::atomic<std::uint64_t>>(0));
  auto late = Metrics::create();  // HTTP/2 totals of this record start now

  constexpr int kWriters = 4;
  constexpr int kIncrements = 20000;
  std::atomic<bool> done{false};
  std::vector<std::thread> renderers;
  for (int i = 0; i < 4; ++i) {
    renderers.emplace_back([&] {
      // Rendering goes on for as long as the writers run. Two renders may see the same word at
      // once: counting a rise twice would end too high, and losing one would end too low.
      while (!done.load()) {
        record->render();
        // A second record reads the same HTTP/2 block, so each record needs a starting point of
        // its own.
        late->render();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&] {
      for (int k = 0; k < kIncrements; ++k) {
        // Relaxed order is enough, as only the sums matter and joining the threads makes them
        // visible to the last render.
        udp->bytes_up.fetch_add(3, std::memory_order_relaxed);
        udp->decode_errors.fetch_add(1, std::memory_order_relaxed);
        ss->udp_packets_in.fetch_add(1, std::memory_order_relaxed);
        h2.pool_exhausted.fetch_add(1, std::memory_order_relaxed);
        accepted->fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // The writers are joined before done is set, so renders overlap the whole run of writes. The
  // renderers are joined next, leaving the final render to pick up any remaining rise alone.
  for (auto& t : writers) t.join();
  done.store(true);
  for (auto& t : renderers) t.join();

  // 4 writers with 20000 rounds give 80000. Upstream bytes rise by 3 each round and so reach
  // 240000.
  const auto total = std::to_string(kWriters * kIncrements);
  const auto text = record->render();
  EXPECT_EQ(sample(text, "oxbrow_udp_bytes_up_total_total"), std::to_string(3 * kWriters * kIncrements));
  EXPECT_EQ(sample(text, "oxbrow_udp_decode_errors_total_total{kind=\"total\"}"), total);
  EXPECT_EQ(sample(text, "oxbrow_shadowsocks_udp_packets_in_total_total"), total);
  EXPECT_EQ(sample(text, "oxbrow_transparent_connections_accepted_total_total"), total);
  EXPECT_EQ(sample(late->render(), "oxbrow_h2_pool_exhausted_total_total"), total);
}

}  // namespace
}  // namespace oxbrow::metrics
