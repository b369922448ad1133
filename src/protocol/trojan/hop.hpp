#pragma once
// The client side of Trojan hops: its own TLS, then the Trojan request; no reply.

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/hop.hpp"
#include "core/hop_table.hpp"
#include "core/secret_string.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "tls/config.hpp"

namespace oxbrow::protocol::trojan {

// The TLS client configurations a Trojan hop chooses from; either may be absent, and then the
// process-wide default (the built-in roots, no ALPN) serves.
struct TrojanTlsConfigs {
  tls::SharedTlsClientConfig shared;
  // The service's own TLS client configuration, when it has one.
  tls::SharedTlsClientConfig override_config;
};

struct TrojanHop {
  std::optional<core::SecretString> password;
  // The hop's server name, else its endpoint host.
  std::string server_name;
  bool insecure = false;
};

boost::asio::awaitable<core::HopResult> trojan_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                             TrojanHop hop, TrojanTlsConfigs configs);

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

}  // namespace oxbrow::protocol::trojan
