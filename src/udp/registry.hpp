#pragma once
// The live SOCKS5 UDP associations of one service, under a global and a per-listener limit.
// Registration, removal and the counts each take the registry's lock for a short section that
// never waits; the relay path never takes it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/clock.hpp"
#include "udp/stats.hpp"
#include "core/result.hpp"
#include "core/target_addr.hpp"
#include "udp/error.hpp"
#include "core/gauge.hpp"
#include "udp/runtime.hpp"

namespace oxbrow::udp {

// What the association task, the registry and the datagram path share of one association.
class UdpAssociationState {
 public:
  UdpAssociationState(std::optional<std::string> identity, std::string listener_name, core::Clock::time_point now,
                      std::optional<boost::asio::ip::tcp::endpoint> client_addr, UdpAssociationId id,
                      std::optional<boost::asio::ip::udp::endpoint> declared_source = std::nullopt);

  const std::optional<std::string>& identity() const noexcept { return identity_; }
  const std::string& listener_name() const noexcept { return listener_name_; }
  core::Clock::time_point created_at() const noexcept { return created_at_; }
  const std::optional<boost::asio::ip::tcp::endpoint>& client_addr() const noexcept { return client_addr_; }
  UdpAssociationId id() const noexcept { return id_; }

  // Datagrams are taken only from the control connection's host, and from the source the client
  // declared where it declared one (RFC 1928). With `pin`, the first accepted source is kept and
  // every later one must equal it; without, the latest accepted source is kept, so answers
  // follow the client.
  core::Result<void, UdpRelayError> check_client(const boost::asio::ip::udp::endpoint& source, bool pin);
  std::optional<boost::asio::ip::udp::endpoint> pinned_client() const;
  void touch(core::Clock::time_point now);
  core::Clock::time_point last_activity() const;

 private:
  std::optional<std::string> identity_;
  std::string listener_name_;
  core::Clock::time_point created_at_;
  std::optional<boost::asio::ip::tcp::endpoint> client_addr_;
  UdpAssociationId id_;
  std::optional<boost::asio::ip::udp::endpoint> declared_source_;
  mutable std::mutex pinned_mutex_;
  std::optional<boost::asio::ip::udp::endpoint> pinned_client_;
  mutable std::mutex activity_mutex_;
  core::Clock::time_point last_activity_;
};

// The source a client named in its UDP ASSOCIATE request: none for all zeros. An unspecified
// address or a name leaves the host to the control-host check; a port of zero leaves any port.
std::optional<boost::asio::ip::udp::endpoint> declared_udp_source(const std::optional<core::TargetAddr>& requested);

class UdpAssociationHandle {
 public:
  UdpAssociationHandle(std::shared_ptr<UdpAssociationState> state, UdpAssociationId id)
      : state_(std::move(state)), id_(id) {}

  const std::shared_ptr<UdpAssociationState>& state() const noexcept { return state_; }
  const core::async::CancellationToken& cancel() const noexcept { return cancel_; }
  UdpAssociationId id() const noexcept { return id_; }
  bool is_open() const noexcept { return open_.load(); }
  // The first call cancels the token; later calls do nothing.
  void close();

 private:
  std::shared_ptr<UdpAssociationState> state_;
  core::async::CancellationToken cancel_;
  UdpAssociationId id_;
  std::atomic<bool> open_{true};
};

class UdpAssociationRegistry final : public UdpAssociationCounts {
 public:
  explicit UdpAssociationRegistry(std::size_t global_limit, const core::Clock& clock = core::steady_clock())
      : global_limit_(global_limit), clock_(&clock) {}

  // The global limit is tested first: with the service full, a listener with room still gets
  // AssociationLimit. A refused registration takes no id.
  core::Result<std::shared_ptr<UdpAssociationHandle>, UdpRelayError> register_association(
      std::string_view listener_name, std::size_t listener_limit, std::optional<std::string> identity,
      std::optional<boost::asio::ip::tcp::endpoint> client_addr,
      std::optional<boost::asio::ip::udp::endpoint> declared_source = std::nullopt);
  void remove(UdpAssociationId id);
  // Closes every association and empties the registry at once; the tasks end on their own.
  void close_all();

  std::size_t len() const override;
  std::size_t count_for_listener(std::string_view listener) const override;
  std::size_t global_limit() const noexcept { return global_limit_; }

 private:
  std::size_t count_locked(std::string_view listener) const;

  std::size_t global_limit_;
  const core::Clock* clock_;
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<UdpAssociationHandle>> associations_;
};

// Owned by the association task: if the task goes away before its own cleanup, dropping the
// guard still lowers the active gauge, closes the handle and leaves the registry.
class UdpAssociationGuard {
 public:
  UdpAssociationGuard(std::shared_ptr<UdpAssociationRegistry> registry, std::shared_ptr<udp::UdpRelayStats> stats,
                      std::shared_ptr<UdpAssociationHandle> handle)
      : registry_(std::move(registry)), stats_(std::move(stats)), handle_(std::move(handle)) {}
  UdpAssociationGuard(const UdpAssociationGuard&) = delete;
  UdpAssociationGuard& operator=(const UdpAssociationGuard&) = delete;
  ~UdpAssociationGuard();

  // The task did its own cleanup; dropping the guard then does nothing more.
  void disarm() noexcept { armed_ = false; }

 private:
  std::shared_ptr<UdpAssociationRegistry> registry_;
  std::shared_ptr<udp::UdpRelayStats> stats_;
  std::shared_ptr<UdpAssociationHandle> handle_;
  bool armed_ = true;
};

}  // namespace oxbrow::udp
