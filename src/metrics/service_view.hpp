#pragma once
// What a running service shows of itself to its host and to the admin server, read live on every
// call: its status, the addresses its listeners are bound to, its configuration generation, its
// readiness and its metrics text. The runtime implements it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace oxbrow::metrics {

struct ListenerStatus {
  std::string name;
  std::string bind;
  boost::asio::ip::tcp::endpoint local_addr;
  std::vector<std::string> protocols;
  bool udp_enabled = false;
};

struct ServiceStatus {
  uint64_t generation = 0;
  bool readiness = false;
  uint64_t active_connections = 0;
  uint64_t uptime_secs = 0;
  uint64_t listener_count = 0;
  uint64_t udp_associations_active = 0;
  uint64_t upstream_count = 0;
  std::vector<ListenerStatus> listeners;
};

struct BoundAddresses {
  std::vector<std::pair<std::string, boost::asio::ip::tcp::endpoint>> listeners;
  std::optional<boost::asio::ip::tcp::endpoint> admin;
};

class ServiceView {
 public:
  virtual ~ServiceView() = default;
  virtual ServiceStatus status() const = 0;
  // Each listener's name with its bound address (else its configured bind when that is a socket
  // address, else 0.0.0.0:0), in configuration order; and the admin server's address.
  virtual BoundAddresses bound_addresses() const = 0;
  // The generation of the configuration being served.
  virtual uint64_t generation() const = 0;
  virtual bool ready() const = 0;
  virtual std::string metrics_text() const = 0;
};

}  // namespace oxbrow::metrics
