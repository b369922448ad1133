/*
 * Keeps the table of live associations and, for each one, which client may use it and when it was
 * last active. Registration tests the limits, builds the state with its handle and stores it in
 * one locked step. The handle is shared: removal only drops the table's reference, while closing
 * cancels the token the handle carries. The guard ties both to the lifetime of its owner. Client
 * and activity data have mutexes of their own, so reading them never waits on the table.
 */
#include "udp/registry.hpp"

#include <fmt/format.h>

namespace oxbrow::udp {
namespace {

boost::asio::ip::address unmapped(const boost::asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

// Equal family, address and port, and for IPv6 the same scope id. (Asio does not keep the
// flow information of an endpoint, so it cannot differ.)
bool same_source(const boost::asio::ip::udp::endpoint& a, const boost::asio::ip::udp::endpoint& b) {
  return a == b && (!a.address().is_v6() || a.address().to_v6().scope_id() == b.address().to_v6().scope_id());
}

// Whether `source` is what the client declared, in the parts it declared.
bool declared(const boost::asio::ip::udp::endpoint& declared, const boost::asio::ip::udp::endpoint& source) {
  if (declared.port() != 0 && declared.port() != source.port()) return false;
  return declared.address().is_unspecified() || unmapped(declared.address()) == unmapped(source.address());
}

}  // namespace

std::optional<boost::asio::ip::udp::endpoint> declared_udp_source(const std::optional<core::TargetAddr>& requested) {
  if (!requested) return std::nullopt;
  boost::asio::ip::udp::endpoint source(boost::asio::ip::address_v4::any(), requested->port);
  if (requested->host.is_ip()) source.address(requested->host.ip());
  if (source.port() == 0 && source.address().is_unspecified()) return std::nullopt;
  return source;
}

std::string to_string(UdpAssociationId id) { return fmt::format("UdpAssociationId({})", id.value); }

UdpAssociationState::UdpAssociationState(std::optional<std::string> identity, std::string listener_name,
                                         core::Clock::time_point now,
                                         std::optional<boost::asio::ip::tcp::endpoint> client_addr,
                                         UdpAssociationId id,
                                         std::optional<boost::asio::ip::udp::endpoint> declared_source)
    : identity_(std::move(identity)),
      listener_name_(std::move(listener_name)),
      created_at_(now),
      client_addr_(std::move(client_addr)),
      id_(id),
      declared_source_(std::move(declared_source)),
      last_activity_(now) {}

core::Result<void, UdpRelayError> UdpAssociationState::check_client(const boost::asio::ip::udp::endpoint& source,
                                                                    bool pin) {
  // Only the host is compared, because the TCP control connection and the datagrams have unrelated
  // ports.
  if (client_addr_ && unmapped(client_addr_->address()) != unmapped(source.address())) {
    return core::unexpected(UdpRelayError(UdpRelayError::Kind::ClientMismatch));
  }
  if (declared_source_ && !declared(*declared_source_, source)) {
    return core::unexpected(UdpRelayError(UdpRelayError::Kind::ClientMismatch));
  }
  // Held over the comparison and the assignment together, so two first datagrams with different
  // sources cannot both be accepted under `pin`.
  std::lock_guard lock(pinned_mutex_);
  if (pin && pinned_client_ && !same_source(*pinned_client_, source)) {
    return core::unexpected(UdpRelayError(UdpRelayError::Kind::ClientMismatch));
  }
  // Reached only after the checks above, so a refused source never replaces the stored one.
  if (!pin || !pinned_client_) pinned_client_ = source;
  return {};
}

std::optional<boost::asio::ip::udp::endpoint> UdpAssociationState::pinned_client() const {
  std::lock_guard lock(pinned_mutex_);
  return pinned_client_;
}

void UdpAssociationState::touch(core::Clock::time_point now) {
  std::lock_guard lock(activity_mutex_);
  // Time only moves forward here: a caller that brings an older reading cannot make the
  // association look idle for longer.
  if (now > last_activity_) last_activity_ = now;
}

core::Clock::time_point UdpAssociationState::last_activity() const {
  std::lock_guard lock(activity_mutex_);
  return last_activity_;
}

void UdpAssociationHandle::close() {
  // The exchange returns the old value, so of several concurrent callers exactly one sees true and
  // cancels.
  if (open_.exchange(false)) cancel_.cancel();
}

core::Result<std::shared_ptr<UdpAssociationHandle>, UdpRelayError> UdpAssociationRegistry::register_association(
    std::string_view listener_name, std::size_t listener_limit, std::optional<std::string> identity,
    std::optional<boost::asio::ip::tcp::endpoint> client_addr,
    std::optional<boost::asio::ip::udp::endpoint> declared_source) {
  std::lock_guard lock(mutex_);
  // The size is the count before this one is added: with a limit of 2, sizes 0 and 1 pass and 2 is
  // refused. A limit of zero refuses everything.
  if (associations_.size() >= global_limit_) {
    return core::unexpected(UdpRelayError(UdpRelayError::Kind::AssociationLimit));
  }
  if (count_locked(listener_name) >= listener_limit) {
    return core::unexpected(UdpRelayError(UdpRelayError::Kind::ListenerAssociationLimit));
  }
  const UdpAssociationId id{next_id_++};
  auto state = std::make_shared<UdpAssociationState>(std::move(identity), std::string(listener_name), clock_->now(),
                                                     std::move(client_addr), id, std::move(declared_source));
  auto handle = std::make_shared<UdpAssociationHandle>(std::move(state), id);
  associations_.emplace(id.value, handle);
  return handle;
}

void UdpAssociationRegistry::remove(UdpAssociationId id) {
  std::lock_guard lock(mutex_);
  // Erasing an id that is no longer there does nothing, so a task may still call this after
  // close_all has emptied the table.
  associations_.erase(id.value);
}

void UdpAssociationRegistry::close_all() {
  std::unordered_map<uint64_t, std::shared_ptr<UdpAssociationHandle>> taken;
  {
    // The lock covers only the swap. Handles are closed after its release, so code woken by a
    // cancelled token can call remove() without blocking on this non-recursive mutex.
    std::lock_guard lock(mutex_);
    taken.swap(associations_);
  }
  for (auto& [id, handle] : taken) handle->close();
}

std::size_t UdpAssociationRegistry::len() const {
  std::lock_guard lock(mutex_);
  return associations_.size();
}

std::size_t UdpAssociationRegistry::count_for_listener(std::string_view listener) const {
  std::lock_guard lock(mutex_);
  return count_locked(listener);
}

// The caller must hold mutex_. The walk covers the whole table, so its cost grows with the
// associations of every listener, not just the one asked for.
std::size_t UdpAssociationRegistry::count_locked(std::string_view listener) const {
  std::size_t count = 0;
  for (const auto& [id, handle] : associations_) {
    if (handle->state()->listener_name() == listener) ++count;
  }
  return count;
}

UdpAssociationGuard::~UdpAssociationGuard() {
  if (!armed_) return;
  // The same steps as Association::finish in the relay, which disarms the guard so that the gauge
  // is not lowered twice for one association.
  core::saturating_decrement(stats_->associations_active);
  handle_->close();
  registry_->remove(handle_->id());
}

}  // namespace oxbrow::udp
