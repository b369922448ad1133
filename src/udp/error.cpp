/*
 * Builds the relay errors that carry data and turns any error into its text. Each factory sets the
 * kind together with the fields that kind reads and leaves the rest at their defaults, so the
 * defaulted equality compares kind and data at once. The text is put together only when asked for,
 * from those same fields.
 */
#include "udp/error.hpp"

#include <fmt/format.h>

namespace oxbrow::udp {

UdpRelayError UdpRelayError::datagram_too_large(std::size_t size, std::size_t limit) {
  UdpRelayError e(Kind::DatagramTooLarge);
  e.size_ = size;
  e.limit_ = limit;
  return e;
}

UdpRelayError UdpRelayError::codec(protocol::socks::UdpCodecError codec) {
  UdpRelayError e(Kind::Codec);
  e.codec_ = codec;
  return e;
}

UdpRelayError UdpRelayError::io(core::IoError io) {
  UdpRelayError e(Kind::Io);
  e.io_ = std::move(io);
  return e;
}

UdpRelayError UdpRelayError::other(std::string text) {
  UdpRelayError e(Kind::Other);
  e.text_ = std::move(text);
  return e;
}

std::string UdpRelayError::to_string() const {
  switch (kind_) {
    case Kind::AssociationLimit: return "association limit exceeded";
    case Kind::ListenerAssociationLimit: return "per-listener association limit exceeded";
    case Kind::TargetFlowLimit: return "target flow limit exceeded";
    // A size of 2000 against a limit of 1500 reads "datagram too large: 2000 > 1500".
    case Kind::DatagramTooLarge: return fmt::format("datagram too large: {} > {}", size_, limit_);
    case Kind::Codec: return fmt::format("codec error: {}", codec_.to_string());
    case Kind::Io: return fmt::format("IO error: {}", io_.to_string());
    case Kind::AssociationClosed: return "association closed";
    case Kind::ClientMismatch: return "client address mismatch";
    case Kind::UnresolvedTarget: return "unresolved target";
    case Kind::MulticastTarget: return "multicast target not allowed";
    case Kind::BroadcastTarget: return "broadcast target not allowed";
    case Kind::UnspecifiedTarget: return "unspecified target not allowed";
    case Kind::PortZero: return "port zero not allowed";
    case Kind::Other: return text_;
  }
  // Reached only if the kind holds a value outside the enumerators, since each case above returns;
  // the text is empty unless it was set.
  return text_;
}

}  // namespace oxbrow::udp
