#pragma once
// What a chain connection draws on: the client side of each hop protocol, the TLS wrapper and
// the resolver for dialing hop 0. Built once per service and shared read-only.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "core/hop.hpp"
#include "core/protocol.hpp"
#include "core/resolver.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "core/tls_seam.hpp"

namespace oxbrow::core {

// The stream that now leads on, or a boxed error.
using HopResult = Result<BoxedStream, AnyError>;
// An owned operation completing with a HopResult.
using HopOperation = boost::asio::awaitable<HopResult>;

// A hop protocol's error boxed with its display text and the I/O error beneath it, if any.
template <class E>
AnyError box_hop_error(const E& e) {
  return AnyError::wrap(e, e.io_error() ? std::optional<IoError>(*e.io_error()) : std::nullopt);
}

// The client side of one hop protocol. Handlers are immutable and shared by every chain
// connection. The references a handler is given stay valid until its operation completes.
class HopHandler {
 public:
  virtual ~HopHandler() = default;
  // Constant for the handler's life and free of side effects.
  virtual ProtocolKind protocol() const noexcept = 0;
  // A transport of the handler's own to hop 0 (for transport kinds); none by default.
  virtual std::optional<HopOperation> open_transport(const HopAddress& endpoint, const Hop& hop,
                                                     const TargetAddr& next_target) const;
  // Runs the protocol's client handshake over `stream`, asking the hop's proxy to connect to
  // `target`.
  virtual HopOperation handshake(BoxedStream stream, const TargetAddr& target, const Hop& hop,
                                 std::size_t hop_index) const = 0;
  // What the chain connection calls: the handshake, for a handler that also needs the hops
  // before its own and hop 0's local bind (to tell apart what it may share between chains).
  // `hops` holds the whole chain.
  virtual HopOperation handshake_in_chain(BoxedStream stream, const TargetAddr& target, std::span<const Hop> hops,
                                          std::size_t hop_index,
                                          const std::optional<boost::asio::ip::tcp::endpoint>& local_bind) const;
};

// The capability that would permit hops with `insecure` set; this build never grants it.
struct InsecureTls {};

// The handlers of every hop protocol served, the TLS wrapper and the resolver: what a chain
// connection is made from.
struct HopTable {
  // The order decides which handler serves a hop that names several protocols.
  std::vector<std::shared_ptr<const HopHandler>> handlers;
  // Needed by every hop with `tls` set.
  std::shared_ptr<const TlsWrapper> tls_wrapper;
  std::optional<InsecureTls> insecure_tls;
  // Used by the dial of hop 0; the system resolver unless a test scripts one.
  const Resolver* resolver = &system_resolver();
};

}  // namespace oxbrow::core
