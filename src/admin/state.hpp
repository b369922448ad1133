#pragma once
// What the runtime hands to the admin server and every admin request works on. Copies share
// every handle.

#include <atomic>
#include <cstdint>
#include <memory>

#include "admin/reverse.hpp"
#include "admin/view.hpp"
#include "core/clock.hpp"
#include "metrics/metrics.hpp"
#include "udp/runtime.hpp"

namespace oxbrow::admin {

struct AdminState {
  // When the service started, on `clock`.
  core::Clock::time_point started;
  std::shared_ptr<metrics::Metrics> metrics;
  // Readiness, metrics text, the live configuration and the admin credentials.
  std::shared_ptr<const AdminViewProvider> view;
  // Each listener's live SOCKS5 UDP associations.
  std::shared_ptr<const udp::UdpAssociationCounts> udp_registry;
  std::shared_ptr<const ReverseRegistry> reverse_registry;
  // The compiled `metrics` setting of the admin table.
  bool metrics_enabled = true;
  std::shared_ptr<const core::Clock> clock;
  // How long each request, head and body, may take to arrive, and each write of an answer to
  // hand some of it over (the service's handshake timeout), so that connections that send or take
  // little or nothing do not keep the connection slots for their whole lifetime.
  core::Clock::duration request_head_timeout{};
};

}  // namespace oxbrow::admin
