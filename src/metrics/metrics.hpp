#pragma once
// The metrics record of one running service: the registry of every oxbrow_ family, the sinks
// that serving code records through, and the counter blocks folded in at each render.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/http/h2/stats.hpp"
#include "protocol/shadowsocks/stats.hpp"
#include "udp/stats.hpp"
#include "metrics/labels.hpp"
#include "metrics/registry.hpp"
#include "metrics/sink.hpp"

namespace oxbrow::metrics {

// Every family of the registry, in registration order; each is named "oxbrow_" followed by the
// member's name.
struct Families {
  Gauge connections_active;
  Counter connections_total;
  Counter connection_failures_total;
  Counter auth_failures_total;
  Counter bytes_upstream_total;
  Counter bytes_downstream_total;
  CounterFamily<RouteLabels> route_decisions_total;
  GaugeFamily<UpstreamLabels> upstream_health;
  Counter reload_total;
  Counter reload_failures_total;
  Gauge config_generation;
  Gauge udp_associations_active;
  Counter udp_associations_total;
  Counter udp_association_failures_total;
  Counter udp_association_timeouts_total;
  Counter udp_packets_up_total;
  Counter udp_packets_down_total;
  Counter udp_bytes_up_total;
  Counter udp_bytes_down_total;
  Counter udp_dropped_packets_total;
  Counter udp_dropped_encode_errors_total;
  Counter udp_dropped_send_errors_total;
  Counter udp_dropped_response_channel_full_total;
  Gauge udp_target_flows_active;
  Counter udp_target_flows_total;
  CounterFamily<DecodeErrorLabels> udp_decode_errors_total;
  Counter udp_unsupported_upstream_total;
  Gauge udp_upstream_associations_active;
  Counter udp_upstream_associations_total;
  Counter udp_upstream_packets_up_total;
  Counter udp_upstream_packets_down_total;
  Counter udp_upstream_bytes_up_total;
  Counter udp_upstream_bytes_down_total;
  Counter udp_upstream_failures_total;
  Gauge standalone_udp_flows_active;
  Counter standalone_udp_flows_total;
  Counter standalone_udp_packets_in_total;
  Counter standalone_udp_packets_out_total;
  Counter standalone_udp_bytes_in_total;
  Counter standalone_udp_bytes_out_total;
  Counter standalone_udp_malformed_total;
  Counter standalone_udp_rejected_total;
  Counter standalone_udp_flow_reaps_total;
  CounterFamily<UpstreamOpenLabels> upstream_open_total;
  CounterFamily<UpstreamFailureLabels> upstream_open_failures_total;
  CounterFamily<UnsupportedTransportLabels> unsupported_transport_total;
  Counter transparent_connections_accepted_total;
  Counter transparent_original_dst_failed_total;
  Counter transparent_route_rejects_total;
  Counter unix_listener_connections_accepted_total;
  Counter unix_listener_bind_failures_total;
  Counter platform_capability_check_failures_total;
  Gauge shadowsocks_tcp_sessions_active;
  Counter shadowsocks_tcp_sessions_total;
  Counter shadowsocks_tcp_upstream_sessions_total;
  Counter shadowsocks_tcp_decrypt_failures_total;
  Counter shadowsocks_tcp_frame_parse_failures_total;
  Counter shadowsocks_tcp_unsupported_method_rejects_total;
  Gauge shadowsocks_tcp_active_flows;
  Counter shadowsocks_udp_packets_in_total;
  Counter shadowsocks_udp_packets_out_total;
  Counter shadowsocks_udp_bytes_in_total;
  Counter shadowsocks_udp_bytes_out_total;
  Counter shadowsocks_udp_decrypt_failures_total;
  Counter shadowsocks_udp_unsupported_method_rejects_total;
  Gauge shadowsocks_udp_active_flows;
  Gauge h2_connections_active;
  Counter h2_connections_total;
  Gauge h2_streams_active;
  CounterFamily<H2StreamLabels> h2_streams_total;
  Counter h2_goaway_total;
  Counter h2_handshake_failures_total;
  Counter h2_auth_failures_total;
  Counter h2_flow_control_stalls_total;
  Counter h2_pool_exhausted_total;
  Counter h2_bytes_relayed_total;
};

// A shared counter the runtime keeps for its transparent listeners.
using SharedCounter = std::shared_ptr<const std::atomic<std::uint64_t>>;

class Metrics final : public MetricsSink, public RuntimeMetricsSink {
 public:
  // HTTP/2 totals start from the process-wide block's values at construction: the traffic of
  // services that ran earlier in the process is not counted again.
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  static std::shared_ptr<Metrics> create() { return std::make_shared<Metrics>(); }

  void connection_opened() override;
  void connection_closed(const ConnectionReport& report) override;
  void record_route_decision(std::string_view rule, std::string_view action,
                             std::string_view outcome) override;
  void record_upstream_open(std::string_view protocol, std::string_view outcome) override;
  void record_upstream_open_failure(std::string_view protocol, std::string_view reason) override;
  void record_auth_failure() override;

  void record_reload(bool success) override;
  void set_config_generation(std::uint64_t generation) override;
  void record_capability_check_failure() override;
  void record_unix_connection_accepted() override;
  void record_unix_bind_failure() override;
  void record_transparent_connection_accepted() override;
  void record_transparent_original_dst_failure() override;
  void record_transparent_route_reject() override;
  void record_udp_association_opened() override;
  std::string render() override;

  // Counting starts from the block's values at attachment; a block attached before is dropped.
  void attach_udp_stats(std::shared_ptr<const udp::UdpRelayStats> stats);
  void attach_shadowsocks_stats(std::shared_ptr<const protocol::shadowsocks::ShadowsocksStats> stats);
  void attach_runtime_sources(SharedCounter transparent_accepted,
                              SharedCounter original_dst_failed);

  // Folds the shared counter blocks into the families, as every render does first.
  void refresh();

  const Families& families() const noexcept { return families_; }
  std::size_t family_count() const noexcept { return registry_.size(); }

 private:
  // Each block's summed words keep the value seen at the previous render (or at attachment),
  // so a render adds only the rise since then; the lock makes a rise count once when renders
  // overlap.
  template <class Block, std::size_t N>
  struct BlockSource {
    std::mutex mutex;
    std::shared_ptr<const Block> block;
    std::array<std::uint64_t, N> baselines{};
  };
  struct H2Baselines {
    std::mutex mutex;
    std::array<std::uint64_t, 9> values{};
  };
  struct RuntimeSource {
    std::mutex mutex;
    SharedCounter counter;
    std::uint64_t baseline = 0;
  };

  void register_families();
  void refresh_h2();
  static void refresh_runtime(RuntimeSource& source, Counter& counter);

  Families families_;
  Registry registry_;

  BlockSource<udp::UdpRelayStats, 27> udp_;
  BlockSource<protocol::shadowsocks::ShadowsocksStats, 11> shadowsocks_;
  H2Baselines h2_;
  RuntimeSource transparent_accepted_;
  RuntimeSource original_dst_failed_;
  // Set once a UDP block is attached: from then on the block is the one source of the
  // association total, so an association is never counted twice.
  std::atomic<bool> udp_block_attached_{false};
};

}  // namespace oxbrow::metrics
