#pragma once
// The UDP relay as the rest of the service sees it: the connection server opens SOCKS5 UDP
// associations through UdpRuntime, the admin side reads how many are live through
// UdpAssociationCounts. Neither needs to know the relay behind them.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::udp {

// Handed out from 1 upwards per service, never twice.
struct UdpAssociationId {
  uint64_t value = 0;
  auto operator<=>(const UdpAssociationId&) const = default;
};

// "UdpAssociationId(7)", the form logs show.
std::string to_string(UdpAssociationId id);

// One open SOCKS5 UDP association.
struct UdpAssociation {
  UdpAssociationId id;
  // What the client is told to send its datagrams to.
  boost::asio::ip::udp::endpoint relay_addr;
  // Shared with the relay's association task: cancelling ends the association, and the relay
  // cancels it when it ends the association itself.
  core::async::CancellationToken cancel;
};

// The UDP relay of one listener, as the SOCKS5 UDP ASSOCIATE command reaches it.
class UdpRuntime {
 public:
  virtual ~UdpRuntime() = default;
  // The error's text is the relay's display text. `requested` is the address the client named
  // in its request, the source of its datagrams; `identity` is what routing receives with every
  // datagram; `generation` is handed on unchanged.
  virtual boost::asio::awaitable<core::Result<UdpAssociation, core::AnyError>> associate(
      std::string_view listener, std::optional<boost::asio::ip::tcp::endpoint> peer,
      std::optional<core::TargetAddr> requested, std::optional<std::string> identity, uint64_t generation) = 0;
  virtual bool udp_enabled() const = 0;
  // Over every listener of the service.
  virtual std::size_t active_associations() const = 0;
};

// The read side of a service's association registry. Each call is one short look under the
// registry's lock and never waits for the relay.
class UdpAssociationCounts {
 public:
  virtual ~UdpAssociationCounts() = default;
  // Registered associations over every listener.
  virtual std::size_t len() const = 0;
  // Registered associations of the listener named exactly `listener`.
  virtual std::size_t count_for_listener(std::string_view listener) const = 0;
};

}  // namespace oxbrow::udp
