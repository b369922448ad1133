#pragma once
// The hop handlers of the connection server and the chain executor they are registered in.
// Each handler copies what it needs from the target and the hop when its handshake is
// called, so the operation it returns owns everything it uses.

#include <cstddef>
#include <memory>

#include "core/chain_executor.hpp"

namespace oxbrow::server {

class HttpHopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Http; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
};

class HttpOnlyHopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::HttpOnly; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
};

class Socks5HopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Socks5; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
};

class Socks4HopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Socks4; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
};

// The service's executor: every handler in registry order (Http, HttpOnly, Socks5, Socks4),
// the given TLS wrapper, and no permission for insecure TLS.
core::ChainExecutor make_chain_executor(std::shared_ptr<const core::TlsWrapper> tls_wrapper);

}  // namespace oxbrow::server
