/*
 * Brings counts kept in shared blocks into the registry and renders the text. Tables pair the
 * words of a block with their families: levels overwrite gauges, while sums go through a baseline
 * so that only the rise since the last pass is added to a counter. Attaching a block stores it
 * with its current sums as baselines, and a render folds in the sources before encoding. Each
 * source has its own mutex over its baselines, while the words themselves are atomics read one by
 * one.
 */
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "metrics/metrics.hpp"

namespace oxbrow::metrics {

namespace {

using protocol::http::H2ConnectStats;
using protocol::shadowsocks::ShadowsocksStats;
using udp::UdpRelayStats;
using Word = std::atomic<std::uint64_t>;

// A summed word and the counter its rise feeds. Labelled targets look their series up only when
// called, which happens only for a positive rise, so a series first appears at its first rise.
template <class Block>
struct Rise {
  Word Block::*word;
  Counter& (*target)(Families&);
};

// A word holding a current amount rather than a sum; it is copied to the gauge and needs no
// baseline.
template <class Block>
struct Level {
  Word Block::*word;
  Gauge Families::*gauge;
};

// The member pointer is a template argument, so each counter gets its own function and fits the
// same target pointer as the labelled lookups below.
template <Counter Families::*Member>
Counter& plain(Families& f) {
  return f.*Member;
}

// The block keeps one sum for decode errors, so the whole rise lands in the single series "total".
Counter& udp_decode_errors(Families& f) {
  return f.udp_decode_errors_total.series(DecodeErrorLabels{"total"});
}
Counter& h2_streams_opened(Families& f) {
  return f.h2_streams_total.series(H2StreamLabels{"h2", "opened"});
}
Counter& h2_streams_closed(Families& f) {
  return f.h2_streams_total.series(H2StreamLabels{"h2", "closed"});
}

constexpr std::array<Level<UdpRelayStats>, 4> kUdpLevels{{
    {&UdpRelayStats::associations_active, &Families::udp_associations_active},
    {&UdpRelayStats::target_flows_active, &Families::udp_target_flows_active},
    {&UdpRelayStats::upstream_associations_active, &Families::udp_upstream_associations_active},
    {&UdpRelayStats::standalone_flows_active, &Families::standalone_udp_flows_active},
}};

// Entry i owns baselines[i], and the size must match the one given to BlockSource in the header or
// the code does not compile. Removing an entry without lowering the size does compile, but leaves
// a null member pointer at the end.
constexpr std::array<Rise<UdpRelayStats>, 27> kUdpRises{{
    {&UdpRelayStats::associations_total, plain<&Families::udp_associations_total>},
    {&UdpRelayStats::association_failures, plain<&Families::udp_association_failures_total>},
    {&UdpRelayStats::association_timeouts, plain<&Families::udp_association_timeouts_total>},
    {&UdpRelayStats::packets_up, plain<&Families::udp_packets_up_total>},
    {&UdpRelayStats::packets_down, plain<&Families::udp_packets_down_total>},
    {&UdpRelayStats::bytes_up, plain<&Families::udp_bytes_up_total>},
    {&UdpRelayStats::bytes_down, plain<&Families::udp_bytes_down_total>},
    {&UdpRelayStats::dropped_packets, plain<&Families::udp_dropped_packets_total>},
    {&UdpRelayStats::dropped_encode_errors, plain<&Families::udp_dropped_encode_errors_total>},
    {&UdpRelayStats::dropped_send_errors, plain<&Families::udp_dropped_send_errors_total>},
    {&UdpRelayStats::dropped_response_channel_full,
     plain<&Families::udp_dropped_response_channel_full_total>},
    {&UdpRelayStats::target_flows_total, plain<&Families::udp_target_flows_total>},
    {&UdpRelayStats::decode_errors, udp_decode_errors},
    {&UdpRelayStats::upstream_associations_total,
     plain<&Families::udp_upstream_associations_total>},
    {&UdpRelayStats::upstream_packets_up, plain<&Families::udp_upstream_packets_up_total>},
    {&UdpRelayStats::upstream_packets_down, plain<&Families::udp_upstream_packets_down_total>},
    {&UdpRelayStats::upstream_bytes_up, plain<&Families::udp_upstream_bytes_up_total>},
    {&UdpRelayStats::upstream_bytes_down, plain<&Families::udp_upstream_bytes_down_total>},
    {&UdpRelayStats::upstream_failures, plain<&Families::udp_upstream_failures_total>},
    {&UdpRelayStats::standalone_flows_total, plain<&Families::standalone_udp_flows_total>},
    {&UdpRelayStats::standalone_packets_in, plain<&Families::standalone_udp_packets_in_total>},
    {&UdpRelayStats::standalone_packets_out, plain<&Families::standalone_udp_packets_out_total>},
    {&UdpRelayStats::standalone_bytes_in, plain<&Families::standalone_udp_bytes_in_total>},
    {&UdpRelayStats::standalone_bytes_out, plain<&Families::standalone_udp_bytes_out_total>},
    {&UdpRelayStats::standalone_malformed, plain<&Families::standalone_udp_malformed_total>},
    {&UdpRelayStats::standalone_rejected, plain<&Families::standalone_udp_rejected_total>},
    {&UdpRelayStats::standalone_flow_reaps, plain<&Families::standalone_udp_flow_reaps_total>},
}};

constexpr std::array<Level<ShadowsocksStats>, 3> kShadowsocksLevels{{
    {&ShadowsocksStats::sessions_active, &Families::shadowsocks_tcp_sessions_active},
    {&ShadowsocksStats::active_flows, &Families::shadowsocks_tcp_active_flows},
    {&ShadowsocksStats::udp_active_flows, &Families::shadowsocks_udp_active_flows},
}};

constexpr std::array<Rise<ShadowsocksStats>, 11> kShadowsocksRises{{
    {&ShadowsocksStats::sessions_total, plain<&Families::shadowsocks_tcp_sessions_total>},
    {&ShadowsocksStats::upstream_sessions_total,
     plain<&Families::shadowsocks_tcp_upstream_sessions_total>},
    {&ShadowsocksStats::decrypt_failures, plain<&Families::shadowsocks_tcp_decrypt_failures_total>},
    {&ShadowsocksStats::frame_parse_failures,
     plain<&Families::shadowsocks_tcp_frame_parse_failures_total>},
    {&ShadowsocksStats::unsupported_method_rejects,
     plain<&Families::shadowsocks_tcp_unsupported_method_rejects_total>},
    {&ShadowsocksStats::udp_packets_in, plain<&Families::shadowsocks_udp_packets_in_total>},
    {&ShadowsocksStats::udp_packets_out, plain<&Families::shadowsocks_udp_packets_out_total>},
    {&ShadowsocksStats::udp_bytes_in, plain<&Families::shadowsocks_udp_bytes_in_total>},
    {&ShadowsocksStats::udp_bytes_out, plain<&Families::shadowsocks_udp_bytes_out_total>},
    {&ShadowsocksStats::udp_decrypt_failures,
     plain<&Families::shadowsocks_udp_decrypt_failures_total>},
    {&ShadowsocksStats::udp_unsupported_method_rejects,
     plain<&Families::shadowsocks_udp_unsupported_method_rejects_total>},
}};

// There is no table of HTTP/2 levels: the block counts openings and closings, and refresh_h2
// derives the active gauges from them. Closed connections have no counter, so that word is left
// out.
constexpr std::array<Rise<H2ConnectStats>, 9> kH2Rises{{
    {&H2ConnectStats::connections_opened, plain<&Families::h2_connections_total>},
    {&H2ConnectStats::streams_opened, h2_streams_opened},
    {&H2ConnectStats::streams_closed, h2_streams_closed},
    {&H2ConnectStats::goaway_received, plain<&Families::h2_goaway_total>},
    {&H2ConnectStats::handshake_failures, plain<&Families::h2_handshake_failures_total>},
    {&H2ConnectStats::auth_failures, plain<&Families::h2_auth_failures_total>},
    {&H2ConnectStats::flow_control_stalls, plain<&Families::h2_flow_control_stalls_total>},
    {&H2ConnectStats::pool_exhausted, plain<&Families::h2_pool_exhausted_total>},
    {&H2ConnectStats::bytes_relayed, plain<&Families::h2_bytes_relayed_total>},
}};

// Relaxed reads suffice for independent statistics, but words read one after another do not form a
// single snapshot.
std::uint64_t load(const Word& word) noexcept { return word.load(std::memory_order_relaxed); }

// A word that went backwards adds nothing and lowers the baseline, so later increases above it
// are counted again; a registry counter never decreases.
std::uint64_t take_rise(std::uint64_t current, std::uint64_t& baseline) noexcept {
  // With a baseline of 10, a reading of 14 yields 4. If the word then reads 3, the rise is 0 and
  // the baseline drops to 3, so a next reading of 5 yields 2.
  const std::uint64_t rise = current > baseline ? current - baseline : 0;
  baseline = current;
  return rise;
}

// Stops at zero because the unsigned subtraction would wrap: 5 and 7 give 0 rather than a huge
// number that the gauge would show as its maximum.
std::uint64_t difference(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

template <class Block, std::size_t N>
std::array<std::uint64_t, N> current_values(const Block& block,
                                            const std::array<Rise<Block>, N>& rises) {
  std::array<std::uint64_t, N> values{};
  for (std::size_t i = 0; i < N; ++i) values[i] = load(block.*rises[i].word);
  return values;
}

// The caller holds the source's mutex, because two overlapping passes reading the same baseline
// would both add the same rise.
template <class Block, std::size_t N>
void add_rises(Families& families, const Block& block, const std::array<Rise<Block>, N>& rises,
               std::array<std::uint64_t, N>& baselines) {
  for (std::size_t i = 0; i < N; ++i) {
    // One load serves both the rise and the new baseline, so an increase arriving later is left
    // for the next pass. A zero rise skips the target, which could otherwise create a labelled
    // series at 0.
    if (const auto rise = take_rise(load(block.*rises[i].word), baselines[i]); rise != 0) {
      rises[i].target(families).inc(rise);
    }
  }
}

template <class Block, std::size_t N>
void set_levels(Families& families, const Block& block,
                const std::array<Level<Block>, N>& levels) {
  for (const auto& level : levels) (families.*level.gauge).set_saturating(load(block.*level.word));
}

// A null block detaches the source and zeroes the baselines. Whatever an earlier block gained
// since its last refresh is not added.
template <class Block, std::size_t N>
void attach(auto& source, std::shared_ptr<const Block> block,
            const std::array<Rise<Block>, N>& rises) {
  const auto baselines = block ? current_values(*block, rises) : std::array<std::uint64_t, N>{};
  // Block and baselines change under one lock, so a refresh cannot measure the new block against
  // the old one's baselines.
  std::lock_guard lock(source.mutex);
  source.block = std::move(block);
  source.baselines = baselines;
}

template <class Block, std::size_t LevelCount, std::size_t RiseCount>
void refresh_block(Families& families, auto& source,
                   const std::array<Level<Block>, LevelCount>& levels,
                   const std::array<Rise<Block>, RiseCount>& rises) {
  std::lock_guard lock(source.mutex);
  // Without a block the families keep the values they already have.
  if (!source.block) return;
  set_levels(families, *source.block, levels);
  add_rises(families, *source.block, rises, source.baselines);
}

}  // namespace

Metrics::Metrics() {
  register_families();
  // No lock is needed, as no other thread can reach the object during construction.
  h2_.values = current_values(protocol::http::h2_connect_stats(), kH2Rises);
}

void Metrics::attach_udp_stats(std::shared_ptr<const udp::UdpRelayStats> stats) {
  // Tested before the move, which leaves stats empty. Passing null clears the flag again.
  const bool attached = stats != nullptr;
  attach(udp_, std::move(stats), kUdpRises);
  udp_block_attached_.store(attached, std::memory_order_release);
}

void Metrics::attach_shadowsocks_stats(std::shared_ptr<const protocol::shadowsocks::ShadowsocksStats> stats) {
  attach(shadowsocks_, std::move(stats), kShadowsocksRises);
}

void Metrics::attach_runtime_sources(SharedCounter transparent_accepted,
                                     SharedCounter original_dst_failed) {
  {
    std::lock_guard lock(transparent_accepted_.mutex);
    transparent_accepted_.counter = std::move(transparent_accepted);
  }
  std::lock_guard lock(original_dst_failed_.mutex);
  original_dst_failed_.counter = std::move(original_dst_failed);
}

std::string Metrics::render() {
  // Folding comes first so that the text includes the blocks' latest rises; counts recorded
  // directly while encoding runs may or may not appear.
  refresh();
  std::string out;
  out.reserve(16 * 1024);
  registry_.encode(out);
  // The closing marker of the OpenMetrics text format, which has to come last.
  out += "# EOF\n";
  return out;
}

// Lock order: UDP, Shadowsocks, HTTP/2 baselines, transparent-accepted, original-destination.
void Metrics::refresh() {
  // Each call frees its lock before the next begins, and encoding starts with none of them held.
  refresh_block(families_, udp_, kUdpLevels, kUdpRises);
  refresh_block(families_, shadowsocks_, kShadowsocksLevels, kShadowsocksRises);
  refresh_h2();
  refresh_runtime(transparent_accepted_, families_.transparent_connections_accepted_total);
  refresh_runtime(original_dst_failed_, families_.transparent_original_dst_failed_total);
}

void Metrics::refresh_h2() {
  const auto& block = protocol::http::h2_connect_stats();
  std::lock_guard lock(h2_.mutex);
  add_rises(families_, block, kH2Rises, h2_.values);
  // Openings are loaded before closings, so a connection that opens and closes between the two
  // loads can push closings past openings; the difference then shows 0. These loads are separate
  // from those in add_rises, so the gauge may reflect openings the total does not have yet.
  const auto connections_opened = load(block.connections_opened);
  families_.h2_connections_active.set_saturating(
      difference(connections_opened, load(block.connections_closed)));
  const auto streams_opened = load(block.streams_opened);
  families_.h2_streams_active.set_saturating(
      difference(streams_opened, load(block.streams_closed)));
}

// Handles a lone atomic in place of a block: a null counter adds nothing, and the lock keeps the
// reading and its baseline together when renders overlap.
void Metrics::refresh_runtime(RuntimeSource& source, Counter& counter) {
  std::lock_guard lock(source.mutex);
  if (!source.counter) return;
  if (const auto rise = take_rise(load(*source.counter), source.baseline); rise != 0) {
    counter.inc(rise);
  }
}

}  // namespace oxbrow::metrics
