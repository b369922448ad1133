/*
 * Registers the metric families under their public names and turns events reported by the rest of
 * the program into updates of them. register_families() ties names and help texts to members of
 * families_, and the recording methods change members of that same object. The connection gauge
 * relies on an opening call matched by a closing one, and the closing call also adds the
 * connection's totals. Labelled families first pick a series by its label texts and then count in
 * it.
 */
#include "metrics/metrics.hpp"

#include <string>

#include "metrics/sanitize.hpp"

namespace oxbrow::metrics {

// The strings and the field are tied together by nothing but their pairing in a call, so a new
// family needs its own line here, and a mismatched pair of one metric type would report one
// quantity under another's name.
void Metrics::register_families() {
  auto& f = families_;
  auto& r = registry_;
  r.add("oxbrow_connections_active", "Currently active connections", f.connections_active);
  // connection_closed() raises this, so open connections are not yet in it: after 3 opened and 2
  // closed, the active gauge is 1 and this is 2.
  r.add("oxbrow_connections_total", "Total connections handled", f.connections_total);
  r.add("oxbrow_connection_failures_total", "Total failed connections", f.connection_failures_total);
  r.add("oxbrow_auth_failures_total", "Total authentication failures", f.auth_failures_total);
  // connection_closed() adds the bytes in one step from its report, so a long connection's traffic
  // shows up here when it ends.
  r.add("oxbrow_bytes_upstream_total", "Total bytes sent upstream", f.bytes_upstream_total);
  r.add("oxbrow_bytes_downstream_total", "Total bytes sent downstream", f.bytes_downstream_total);
  // Labelled, so it holds one counter per distinct rule, action and outcome rather than a single
  // value.
  r.add("oxbrow_route_decisions_total", "Route decisions by rule, action, outcome",
        f.route_decisions_total);
  r.add("oxbrow_upstream_health", "Upstream health status (1=healthy, 0=unhealthy)",
        f.upstream_health);
  // Counts attempts, good and bad; successes are this minus the failures below, so 5 attempts with
  // 2 failures mean 3 successes.
  r.add("oxbrow_reload_total", "Total config reload attempts", f.reload_total);
  r.add("oxbrow_reload_failures_total", "Total failed config reloads", f.reload_failures_total);
  r.add("oxbrow_config_generation", "Current config generation number", f.config_generation);
  r.add("oxbrow_udp_associations_active", "Currently active UDP associations",
        f.udp_associations_active);
  r.add("oxbrow_udp_associations_total", "Total UDP associations created",
        f.udp_associations_total);
  r.add("oxbrow_udp_association_failures_total", "Total UDP association creation failures",
        f.udp_association_failures_total);
  r.add("oxbrow_udp_association_timeouts_total", "Total UDP association idle timeouts",
        f.udp_association_timeouts_total);
  // Up and down are seen from the client here: up comes from clients, down goes to them. The
  // udp_upstream families below use the same words for the other side, where up goes to the
  // upstream and down comes from it.
  r.add("oxbrow_udp_packets_up_total", "Total UDP packets received from clients",
        f.udp_packets_up_total);
  r.add("oxbrow_udp_packets_down_total", "Total UDP packets sent to clients",
        f.udp_packets_down_total);
  r.add("oxbrow_udp_bytes_up_total", "Total UDP bytes received from clients",
        f.udp_bytes_up_total);
  r.add("oxbrow_udp_bytes_down_total", "Total UDP bytes sent to clients", f.udp_bytes_down_total);
  r.add("oxbrow_udp_dropped_packets_total", "Total UDP packets dropped",
        f.udp_dropped_packets_total);
  r.add("oxbrow_udp_dropped_encode_errors_total",
        "Total UDP datagrams dropped because response encoding failed",
        f.udp_dropped_encode_errors_total);
  r.add("oxbrow_udp_dropped_send_errors_total",
        "Total UDP datagrams dropped because response sending failed",
        f.udp_dropped_send_errors_total);
  r.add("oxbrow_udp_dropped_response_channel_full_total",
        "Total UDP response datagrams dropped because the relay response channel was full",
        f.udp_dropped_response_channel_full_total);
  r.add("oxbrow_udp_target_flows_active", "Currently active UDP target flows",
        f.udp_target_flows_active);
  r.add("oxbrow_udp_target_flows_total", "Total UDP target flows created",
        f.udp_target_flows_total);
  r.add("oxbrow_udp_decode_errors_total", "Total UDP datagram decode errors",
        f.udp_decode_errors_total);
  r.add("oxbrow_udp_unsupported_upstream_total",
        "Total UDP packets routed to unsupported upstream groups",
        f.udp_unsupported_upstream_total);
  r.add("oxbrow_udp_upstream_associations_active", "Currently active UDP upstream associations",
        f.udp_upstream_associations_active);
  r.add("oxbrow_udp_upstream_associations_total", "Total UDP upstream associations created",
        f.udp_upstream_associations_total);
  r.add("oxbrow_udp_upstream_packets_up_total", "Total UDP packets sent upstream",
        f.udp_upstream_packets_up_total);
  r.add("oxbrow_udp_upstream_packets_down_total", "Total UDP packets received from upstream",
        f.udp_upstream_packets_down_total);
  r.add("oxbrow_udp_upstream_bytes_up_total", "Total UDP bytes sent upstream",
        f.udp_upstream_bytes_up_total);
  r.add("oxbrow_udp_upstream_bytes_down_total", "Total UDP bytes received from upstream",
        f.udp_upstream_bytes_down_total);
  r.add("oxbrow_udp_upstream_failures_total", "Total UDP upstream failures",
        f.udp_upstream_failures_total);
  // In and out in the standalone names mean from and to clients, matching up and down in the
  // association families.
  r.add("oxbrow_standalone_udp_flows_active", "Currently active standalone UDP flows",
        f.standalone_udp_flows_active);
  r.add("oxbrow_standalone_udp_flows_total", "Total standalone UDP flows created",
        f.standalone_udp_flows_total);
  r.add("oxbrow_standalone_udp_packets_in_total",
        "Total standalone UDP packets received from clients", f.standalone_udp_packets_in_total);
  r.add("oxbrow_standalone_udp_packets_out_total", "Total standalone UDP packets sent to clients",
        f.standalone_udp_packets_out_total);
  r.add("oxbrow_standalone_udp_bytes_in_total", "Total standalone UDP bytes received from clients",
        f.standalone_udp_bytes_in_total);
  r.add("oxbrow_standalone_udp_bytes_out_total", "Total standalone UDP bytes sent to clients",
        f.standalone_udp_bytes_out_total);
  r.add("oxbrow_standalone_udp_malformed_total", "Total standalone UDP malformed datagrams",
        f.standalone_udp_malformed_total);
  r.add("oxbrow_standalone_udp_rejected_total", "Total standalone UDP rejected datagrams",
        f.standalone_udp_rejected_total);
  r.add("oxbrow_standalone_udp_flow_reaps_total", "Total standalone UDP flows reaped",
        f.standalone_udp_flow_reaps_total);
  // Attempts and failures are separate families with different second labels, outcome here and
  // reason in the next, so a failed open needs both record_upstream_open() and
  // record_upstream_open_failure() to show in both.
  r.add("oxbrow_upstream_open_total", "Total upstream connection attempts by protocol and outcome",
        f.upstream_open_total);
  r.add("oxbrow_upstream_open_failures_total",
        "Total upstream connection failures by protocol and reason",
        f.upstream_open_failures_total);
  r.add("oxbrow_unsupported_transport_total",
        "Total unsupported transport attempts by protocol and transport",
        f.unsupported_transport_total);
  r.add("oxbrow_transparent_connections_accepted_total",
        "Total transparent proxy connections accepted", f.transparent_connections_accepted_total);
  r.add("oxbrow_transparent_original_dst_failed_total",
        "Total transparent proxy original destination lookup failures",
        f.transparent_original_dst_failed_total);
  r.add("oxbrow_transparent_route_rejects_total", "Total transparent proxy route rejections",
        f.transparent_route_rejects_total);
  r.add("oxbrow_unix_listener_connections_accepted_total",
        "Total Unix listener connections accepted", f.unix_listener_connections_accepted_total);
  r.add("oxbrow_unix_listener_bind_failures_total", "Total Unix listener bind failures",
        f.unix_listener_bind_failures_total);
  r.add("oxbrow_platform_capability_check_failures_total",
        "Total platform capability check failures", f.platform_capability_check_failures_total);
  r.add("oxbrow_shadowsocks_tcp_sessions_active", "Currently active Shadowsocks TCP sessions",
        f.shadowsocks_tcp_sessions_active);
  r.add("oxbrow_shadowsocks_tcp_sessions_total", "Total Shadowsocks TCP sessions accepted",
        f.shadowsocks_tcp_sessions_total);
  r.add("oxbrow_shadowsocks_tcp_upstream_sessions_total",
        "Total Shadowsocks TCP upstream sessions opened", f.shadowsocks_tcp_upstream_sessions_total);
  r.add("oxbrow_shadowsocks_tcp_decrypt_failures_total", "Total Shadowsocks TCP decrypt failures",
        f.shadowsocks_tcp_decrypt_failures_total);
  r.add("oxbrow_shadowsocks_tcp_frame_parse_failures_total",
        "Total Shadowsocks TCP frame parse failures", f.shadowsocks_tcp_frame_parse_failures_total);
  r.add("oxbrow_shadowsocks_tcp_unsupported_method_rejects_total",
        "Total Shadowsocks TCP unsupported method rejects",
        f.shadowsocks_tcp_unsupported_method_rejects_total);
  // A level, not a total: this and the UDP active_flows family below put active ahead of the noun
  // instead of at the end of the name.
  r.add("oxbrow_shadowsocks_tcp_active_flows", "Currently active Shadowsocks TCP flows",
        f.shadowsocks_tcp_active_flows);
  r.add("oxbrow_shadowsocks_udp_packets_in_total",
        "Total Shadowsocks UDP packets received from clients", f.shadowsocks_udp_packets_in_total);
  r.add("oxbrow_shadowsocks_udp_packets_out_total", "Total Shadowsocks UDP packets sent to clients",
        f.shadowsocks_udp_packets_out_total);
  r.add("oxbrow_shadowsocks_udp_bytes_in_total",
        "Total Shadowsocks UDP bytes received from clients", f.shadowsocks_udp_bytes_in_total);
  r.add("oxbrow_shadowsocks_udp_bytes_out_total", "Total Shadowsocks UDP bytes sent to clients",
        f.shadowsocks_udp_bytes_out_total);
  r.add("oxbrow_shadowsocks_udp_decrypt_failures_total", "Total Shadowsocks UDP decrypt failures",
        f.shadowsocks_udp_decrypt_failures_total);
  r.add("oxbrow_shadowsocks_udp_unsupported_method_rejects_total",
        "Total Shadowsocks UDP unsupported method rejects",
        f.shadowsocks_udp_unsupported_method_rejects_total);
  r.add("oxbrow_shadowsocks_udp_active_flows", "Currently active Shadowsocks UDP flows",
        f.shadowsocks_udp_active_flows);
  r.add("oxbrow_h2_connections_active", "Currently active H2 upstream connections",
        f.h2_connections_active);
  r.add("oxbrow_h2_connections_total", "Total H2 upstream connections opened",
        f.h2_connections_total);
  r.add("oxbrow_h2_streams_active", "Currently active H2 streams", f.h2_streams_active);
  r.add("oxbrow_h2_streams_total", "Total H2 streams by outcome", f.h2_streams_total);
  r.add("oxbrow_h2_goaway_total", "Total H2 GOAWAY frames received", f.h2_goaway_total);
  r.add("oxbrow_h2_handshake_failures_total", "Total H2 handshake failures",
        f.h2_handshake_failures_total);
  r.add("oxbrow_h2_auth_failures_total", "Total H2 upstream authentication failures",
        f.h2_auth_failures_total);
  r.add("oxbrow_h2_flow_control_stalls_total", "Total H2 flow control stalls",
        f.h2_flow_control_stalls_total);
  r.add("oxbrow_h2_pool_exhausted_total", "Total H2 connection pool exhaustion events",
        f.h2_pool_exhausted_total);
  r.add("oxbrow_h2_bytes_relayed_total", "Total bytes relayed over H2 connections",
        f.h2_bytes_relayed_total);
}

// Must be paired with one connection_closed(); an open without a close leaves the gauge one too
// high for good.
void Metrics::connection_opened() { families_.connections_active.add(1); }

// Settles one connection from its final report. A second call for the same connection would count
// its bytes twice and push the active gauge below the true number.
void Metrics::connection_closed(const ConnectionReport& report) {
  families_.connections_total.inc();
  // The total is raised either way, so 10 closes with 3 failed outcomes give 10 and 3.
  if (is_failure(report.outcome)) families_.connection_failures_total.inc();
  families_.bytes_upstream_total.inc(report.bytes_upstream);
  families_.bytes_downstream_total.inc(report.bytes_downstream);
  // Last, so the connection still counts as active while its totals are being added.
  families_.connections_active.sub(1);
}

void Metrics::record_route_decision(std::string_view rule, std::string_view action,
                                    std::string_view outcome) {
  // Sanitizing comes before the series is chosen, so texts that become equal share one counter.
  // The order must follow RouteLabels: all three fields are strings, and swapped arguments would
  // compile yet land under the wrong names.
  families_.route_decisions_total
      .series(RouteLabels{sanitize_label_value(rule), sanitize_label_value(action),
                          sanitize_label_value(outcome)})
      .inc();
}

void Metrics::record_upstream_open(std::string_view protocol, std::string_view outcome) {
  // The texts are used as given, without the sanitizing done for route labels, and each new pair
  // is its own series; callers should therefore pass words from a small fixed set.
  families_.upstream_open_total
      .series(UpstreamOpenLabels{std::string(protocol), std::string(outcome)})
      .inc();
}

void Metrics::record_upstream_open_failure(std::string_view protocol, std::string_view reason) {
  // Adds to the failure family alone; the attempt itself is counted by record_upstream_open(). Two
  // failures of one protocol, with reasons timeout and dns, give two series at 1 each.
  families_.upstream_open_failures_total
      .series(UpstreamFailureLabels{std::string(protocol), std::string(reason)})
      .inc();
}

// Leaves connection_failures_total alone; that one depends on the outcome reported when the
// connection closes.
void Metrics::record_auth_failure() { families_.auth_failures_total.inc(); }

void Metrics::record_reload(bool success) {
  families_.reload_total.inc();
  if (!success) families_.reload_failures_total.inc();
}

void Metrics::set_config_generation(std::uint64_t generation) {
  // The generation is a full uint64_t, hence the saturating setter. Setting replaces the earlier
  // value, so repeating a call changes nothing.
  families_.config_generation.set_saturating(generation);
}

void Metrics::record_capability_check_failure() {
  families_.platform_capability_check_failures_total.inc();
}

// Marks the acceptance only; connection_opened() and connection_closed() still have to be called
// for the general connection metrics.
void Metrics::record_unix_connection_accepted() {
  families_.unix_listener_connections_accepted_total.inc();
}

void Metrics::record_unix_bind_failure() { families_.unix_listener_bind_failures_total.inc(); }

void Metrics::record_transparent_connection_accepted() {
  families_.transparent_connections_accepted_total.inc();
}

// Raises this one counter; connection_failures_total moves only if a report passed to
// connection_closed() has a failing outcome.
void Metrics::record_transparent_original_dst_failure() {
  families_.transparent_original_dst_failed_total.inc();
}

// Does not add to route_decisions_total, which record_route_decision() feeds.
void Metrics::record_transparent_route_reject() {
  families_.transparent_route_rejects_total.inc();
}

void Metrics::record_udp_association_opened() {
  families_.udp_associations_active.add(1);
  // Once the flag is set, the total is no longer raised here, while the gauge above still is: 3
  // openings before and 2 after add 5 to the gauge and 3 to the total. The acquire load also makes
  // visible whatever was written before a release store that set the flag.
  if (!udp_block_attached_.load(std::memory_order_acquire)) {
    families_.udp_associations_total.inc();
  }
}

}  // namespace oxbrow::metrics
