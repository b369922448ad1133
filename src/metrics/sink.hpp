#pragma once
// The two seams through which serving code records metrics. One `Metrics` record implements
// both; serving code holds them as shared handles and tests substitute fakes.

#include <cstdint>
#include <string>
#include <string_view>

namespace oxbrow::metrics {

// End code of a client connection; the numeric values are part of the connection report.
enum class ConnectionOutcome : std::uint8_t {
  Completed = 0,
  ClientProtocolError = 1,
  AuthenticationFailed = 2,
  HandshakeTimedOut = 3,
  RouteFailed = 4,
  RelayFailed = 5,
  Cancelled = 6,
};

// A cancelled connection is not a failure: the service chose to end it.
constexpr bool is_failure(ConnectionOutcome outcome) noexcept {
  return outcome != ConnectionOutcome::Completed && outcome != ConnectionOutcome::Cancelled;
}

// What connection handling tells the metrics when a client connection ends.
struct ConnectionReport {
  ConnectionOutcome outcome = ConnectionOutcome::Completed;
  std::uint64_t bytes_upstream = 0;    // client towards target
  std::uint64_t bytes_downstream = 0;  // target towards client
};

class MetricsSink {
 public:
  virtual ~MetricsSink() = default;

  virtual void connection_opened() = 0;
  virtual void connection_closed(const ConnectionReport& report) = 0;
  virtual void record_route_decision(std::string_view rule, std::string_view action,
                                     std::string_view outcome) = 0;
  virtual void record_upstream_open(std::string_view protocol, std::string_view outcome) = 0;
  virtual void record_upstream_open_failure(std::string_view protocol,
                                            std::string_view reason) = 0;
  virtual void record_auth_failure() = 0;

 protected:
  MetricsSink() = default;
  MetricsSink(const MetricsSink&) = default;
  MetricsSink& operator=(const MetricsSink&) = default;
};

class RuntimeMetricsSink {
 public:
  virtual ~RuntimeMetricsSink() = default;

  virtual void record_reload(bool success) = 0;
  virtual void set_config_generation(std::uint64_t generation) = 0;
  virtual void record_capability_check_failure() = 0;
  virtual void record_unix_connection_accepted() = 0;
  virtual void record_unix_bind_failure() = 0;
  virtual void record_transparent_connection_accepted() = 0;
  virtual void record_transparent_original_dst_failure() = 0;
  virtual void record_transparent_route_reject() = 0;
  virtual void record_udp_association_opened() = 0;
  // The Prometheus text of every family, refreshed from the shared counter blocks first.
  virtual std::string render() = 0;

 protected:
  RuntimeMetricsSink() = default;
  RuntimeMetricsSink(const RuntimeMetricsSink&) = default;
  RuntimeMetricsSink& operator=(const RuntimeMetricsSink&) = default;
};

}  // namespace oxbrow::metrics
