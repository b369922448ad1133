#pragma once
// Pure checks and classifications of a parsed hop chain, run before (or instead of)
// connecting through it.

#include <concepts>
#include <cstddef>
#include <iterator>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/hop.hpp"
#include "core/protocol.hpp"
#include "core/result.hpp"

namespace oxbrow::core {

// The structural rules every chain passes before the network is touched. An empty list passes.
// (ChainError has no empty state, which Result<void, E> needs; monostate stands for success.)
Result<std::monostate, ChainError> validate_hops(std::span<const Hop> hops);

// The protocols that need a handshake: the list without the transport kinds Http3 and Quic.
std::vector<ProtocolKind> application_protocols(std::span<const ProtocolKind> protocols);

// "Http+Http2": the kinds' names joined by '+'.
std::string protocol_label(std::span<const ProtocolKind> protocols);

// The position, in the executor's registration order, of the first handler whose protocol is
// in `protocols`; the order of `protocols` plays no part. handler_protocols[k] is what handler
// k serves. Fails with InvalidChain "no handler for protocols: [..]".
Result<std::size_t, ChainError> select_hop_handler(std::span<const ProtocolKind> handler_protocols,
                                                   std::span<const ProtocolKind> protocols);

namespace detail {
ChainError no_hop_handler(std::span<const ProtocolKind> protocols);
}  // namespace detail

// The same walk over handlers themselves (any range of pointers or smart pointers to objects
// with `protocol()`), asking each one's protocol at most once and stopping at the first match.
template <class Handlers>
  requires requires(const Handlers& hs) {
    { (*std::begin(hs))->protocol() } -> std::convertible_to<ProtocolKind>;
  }
Result<std::size_t, ChainError> select_hop_handler(const Handlers& handlers,
                                                   std::span<const ProtocolKind> protocols) {
  std::size_t index = 0;
  for (const auto& handler : handlers) {
    const ProtocolKind served = handler->protocol();
    for (ProtocolKind p : protocols) {
      if (p == served) return index;
    }
    ++index;
  }
  return unexpected(detail::no_hop_handler(protocols));
}

// The verdict on one kind of use of a chain.
class ChainSupport {
 public:
  enum class Kind { Supported, UnsupportedProtocol, UnsupportedComposition };

  static ChainSupport supported() { return ChainSupport(Kind::Supported, {}); }
  static ChainSupport unsupported_protocol(std::string detail) {
    return ChainSupport(Kind::UnsupportedProtocol, std::move(detail));
  }
  static ChainSupport unsupported_composition(std::string detail) {
    return ChainSupport(Kind::UnsupportedComposition, std::move(detail));
  }

  Kind kind() const noexcept { return kind_; }
  bool is_supported() const noexcept { return kind_ == Kind::Supported; }
  // What cannot serve the use, or why; empty when supported.
  const std::string& detail() const noexcept { return detail_; }
  // "Supported", "UnsupportedProtocol(\"Http\")", "UnsupportedComposition(\"direct\")".
  std::string debug() const;
  bool operator==(const ChainSupport&) const = default;

 private:
  ChainSupport(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

struct UdpChainSupport {
  ChainSupport tcp_connect;
  // Only Supported counts as able to carry UDP datagrams.
  ChainSupport udp_associate;
  bool operator==(const UdpChainSupport&) const = default;
};

// Reads only the hop count and each hop's protocols.
UdpChainSupport classify_udp_chain(std::span<const Hop> hops);

}  // namespace oxbrow::core
