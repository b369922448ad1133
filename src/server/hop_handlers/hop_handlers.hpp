#pragma once
// The hop handlers of the connection server, listed in the executor's registry. Each handler
// copies what it needs from the target and the hop when its handshake is called, so the
// operation it returns owns everything it uses.

#include <cstddef>
#include <memory>

#include "core/chain_executor.hpp"
#include "core/counters/shadowsocks_stats.hpp"
#include "server/hop_handlers/tunnel_hops.hpp"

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

// Counts the upstream sessions it opens and the methods it refuses in the service's block.
class ShadowsocksHopHandler final : public core::HopHandler {
 public:
  explicit ShadowsocksHopHandler(std::shared_ptr<core::ShadowsocksStats> counters) : counters_(std::move(counters)) {}
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Shadowsocks; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;

 private:
  std::shared_ptr<core::ShadowsocksStats> counters_;
};

// The plugins come from the hop's plugin list, the authentication prefix from its fragment.
class ShadowsocksRHopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::ShadowsocksR; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
};

// Runs its own TLS with one of its configurations, whatever the hop's tls flag.
class TrojanHopHandler final : public core::HopHandler {
 public:
  explicit TrojanHopHandler(TrojanTlsConfigs configs) : configs_(std::move(configs)) {}
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Trojan; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;

 private:
  TrojanTlsConfigs configs_;
};

// ws and wss alike: TLS, when the hop asks for it, is already under the stream.
class WebSocketHopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::WebSocket; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
};

// Raw and Unix hops have no protocol of their own: the stream to the hop's endpoint is the
// tunnel, and what listens there decides where it leads.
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

// A CONNECT stream of a pooled HTTP/2 connection to the hop's proxy. Connections are shared only
// between hops alike in endpoint, TLS, credentials, position and everything before them.
class Http2HopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Http2; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
  core::HopOperation handshake_in_chain(core::BoxedStream stream, const core::TargetAddr& target,
                                        std::span<const core::Hop> hops, std::size_t hop_index,
                                        const std::optional<boost::asio::ip::tcp::endpoint>& local_bind) const override;
};

}  // namespace oxbrow::server
