#pragma once
// Raw and Unix hops have no protocol of their own: the stream to the hop's endpoint is the
// tunnel, and what listens there decides where it leads.

#include <cstddef>

#include "core/hop_table.hpp"

namespace oxbrow::outbound {

class RawHopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Raw; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
};

class UnixHopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Unix; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
};

}  // namespace oxbrow::outbound
