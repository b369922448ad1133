#pragma once
// What the admin pages read of a running service: the service view the embedding host reads
// too, plus the live listener, PAC, static-content and routing data, taken fresh for every
// request so that a reload shows on the next one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/compiled.hpp"
#include "metrics/service_view.hpp"
#include "routing/table.hpp"

namespace oxbrow::admin {

struct ListenerView {
  std::string name;
  std::string bind;
  // The bound address (IPv6 in brackets); else a Unix-socket listener's path; else empty.
  std::string local_addr;
  std::vector<std::string> protocols;
  // "standard", "unix" or "transparent".
  std::string mode;
  // Transparent listeners only.
  std::optional<std::string> capability_status;
  std::optional<bool> original_dst_support;
  // Unix-socket listeners only.
  std::optional<std::string> unix_socket_path;
  std::optional<bool> unix_socket_unlink_existing;
  bool udp_enabled = false;
};

struct AdminView {
  // Shared with the configuration, which holds the bodies once; none without an admin table.
  std::shared_ptr<const std::vector<config::StaticContentSpec>> static_routes;
  std::vector<ListenerView> listeners;
  std::optional<config::PacSettings> pac;
  std::shared_ptr<const routing::RoutingTable> routing;
  uint64_t generation = 0;
};

class AdminViewProvider : public metrics::ServiceView {
 public:
  // Copies of the installed snapshot's parts; never fails.
  virtual AdminView admin_view() const = 0;
  uint64_t current_generation() const { return generation(); }
  // The admin credentials of the installed configuration, none without an `admin.auth` table:
  // a reload that rotates them takes effect on the next request.
  virtual std::shared_ptr<const config::AdminAuthSettings> admin_auth() const = 0;
  // Client connections open now.
  virtual uint64_t active_connections() const = 0;
};

}  // namespace oxbrow::admin
