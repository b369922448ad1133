#pragma once
// The relay's error: one value per way a datagram, a flow or an association can fail, each
// with the text users see.

#include <cstddef>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "protocol/socks/udp_codec.hpp"

namespace oxbrow::udp {

class UdpRelayError {
 public:
  enum class Kind {
    AssociationLimit, ListenerAssociationLimit, TargetFlowLimit, DatagramTooLarge, Codec, Io,
    AssociationClosed, ClientMismatch, UnresolvedTarget, MulticastTarget, BroadcastTarget,
    UnspecifiedTarget, PortZero, Other,
  };

  UdpRelayError(Kind kind) : kind_(kind) {}
  static UdpRelayError datagram_too_large(std::size_t size, std::size_t limit);
  static UdpRelayError codec(protocol::socks::UdpCodecError e);
  static UdpRelayError io(core::IoError e);
  static UdpRelayError other(std::string text);

  Kind kind() const noexcept { return kind_; }
  std::string to_string() const;
  bool operator==(const UdpRelayError&) const = default;

 private:
  Kind kind_;
  std::size_t size_ = 0;
  std::size_t limit_ = 0;
  protocol::socks::UdpCodecError codec_;
  core::IoError io_ = core::IoError::custom("");
  std::string text_;
};

}  // namespace oxbrow::udp
