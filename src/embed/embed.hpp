#pragma once
// The facade a host calls: build a service configuration, start a service on threads of the
// engine's own, query, reload and stop it; open outbound streams without a service.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/pipeline/load_error.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "metrics/service_view.hpp"

namespace oxbrow::config {
struct CompiledConfig;
}
namespace oxbrow::inbound {
class AuthReuseCache;
}

namespace oxbrow::embed {

class EmbedError {
 public:
  enum class Kind { Config, Runtime, Startup, Reload, Shutdown, UnsupportedFeature, Internal };

  static EmbedError config(std::string text) { return EmbedError(Kind::Config, std::move(text)); }
  static EmbedError runtime(std::string text) { return EmbedError(Kind::Runtime, std::move(text)); }
  static EmbedError startup(std::string text) { return EmbedError(Kind::Startup, std::move(text)); }
  static EmbedError reload(std::string text) { return EmbedError(Kind::Reload, std::move(text)); }
  static EmbedError shutdown(std::string text) { return EmbedError(Kind::Shutdown, std::move(text)); }
  static EmbedError unsupported_feature(std::string feature, std::string detail) {
    EmbedError e(Kind::UnsupportedFeature, std::move(detail));
    e.feature_ = std::move(feature);
    return e;
  }
  static EmbedError internal(std::string text) { return EmbedError(Kind::Internal, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  const std::string& feature() const noexcept { return feature_; }
  // "config error: ...", "unsupported feature: {feature}: {detail}", ...
  std::string to_string() const;

 private:
  EmbedError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string feature_;
};

// A loaded, validated and compiled configuration and the exact text it came from.
class ServiceConfig {
 public:
  static core::Result<ServiceConfig, EmbedError> from_toml(std::string_view text);
  // Reads the file with the bounded configuration reader, then as from_toml; a read failure is
  // Config "failed to read {path}: {reason}".
  static core::Result<ServiceConfig, EmbedError> from_file(const std::string& path);

  // The source with secret values and URI credentials masked, keys sorted within each table.
  core::Result<std::string, EmbedError> redacted_toml() const;

  const std::shared_ptr<const config::CompiledConfig>& compiled() const noexcept { return compiled_; }
  const std::string& source_text() const noexcept { return source_; }
  // The security review's findings, logged when the service starts.
  const std::vector<config::ConfigWarning>& warnings() const noexcept { return warnings_; }

 private:
  ServiceConfig(std::shared_ptr<const config::CompiledConfig> compiled, std::string source,
                std::vector<config::ConfigWarning> warnings)
      : compiled_(std::move(compiled)), source_(std::move(source)), warnings_(std::move(warnings)) {}
  std::shared_ptr<const config::CompiledConfig> compiled_;
  std::string source_;
  std::vector<config::ConfigWarning> warnings_;
};

// Start options of the vexo-compatible start.
struct CompatibilityOptions {
  std::shared_ptr<inbound::AuthReuseCache> auth_reuse;
  bool system_proxy = false;
  bool ssh_insecure_host_keys = false;

  // A fresh reuse cache (4096 entries, the given time-to-live).
  static CompatibilityOptions make(std::chrono::seconds auth_reuse_ttl, bool system_proxy, bool ssh_insecure_host_keys);
};

// OXBROW_SSH_INSECURE_HOST_KEYS is exactly "1", "true" or "yes".
bool ssh_insecure_host_keys_enabled();

using ListenerStatus = metrics::ListenerStatus;
using ServiceStatus = metrics::ServiceStatus;
using BoundAddresses = metrics::BoundAddresses;

struct ReloadSummary {
  uint64_t generation = 0;
  uint64_t upstreams = 0;
};

// A running service. Releasing a handle that still owns its service stops it and waits.
class ServiceHandle {
 public:
  struct Impl;
  explicit ServiceHandle(std::unique_ptr<Impl> impl);
  ServiceHandle(ServiceHandle&&) noexcept;
  ServiceHandle& operator=(ServiceHandle&&) noexcept;
  ~ServiceHandle();

  BoundAddresses bound_addresses() const;
  ServiceStatus status() const;
  std::string metrics_text() const;
  core::Result<ReloadSummary, EmbedError> reload_toml(std::string_view text);
  // Requests the stop and waits for the drain; the handle no longer owns the service after.
  core::Result<void, EmbedError> shutdown();

 private:
  std::unique_ptr<Impl> impl_;
};

class EmbeddedService {
 public:
  // Blocks until the service is ready (polled every 5 ms, at most 30 s) or has failed.
  static core::Result<ServiceHandle, EmbedError> start(ServiceConfig config,
                                                      std::optional<CompatibilityOptions> options = std::nullopt);
};

// Outbound TCP streams through the first upstream's chain of a configuration, without a service.
class OutboundConnector {
 public:
  struct Connected {
    core::BoxedStream stream;
    std::optional<boost::asio::ip::tcp::endpoint> peer;
    std::size_t hops = 0;
  };
  struct Impl;

  static core::Result<OutboundConnector, EmbedError> from_toml(std::string_view text);
  // One vexo URI, or several joined by "__", as the single upstream "vexo-upstream-0"; a lone
  // "direct" hop connects straight to the target. Errors quote the chain with credentials masked.
  static core::Result<OutboundConnector, EmbedError> from_vexo_uri(std::string_view text);
  static core::Result<std::size_t, EmbedError> validate_config(std::string_view text);
  std::size_t upstream_count() const;
  // The hops a connect goes through: the first upstream's chain, none for a direct connector.
  std::size_t hop_count() const;

  // No time limit of its own; the caller bounds it. The error is the message text.
  boost::asio::awaitable<core::Result<Connected, std::string>> connect(std::string host, uint16_t port) const;

  OutboundConnector(OutboundConnector&&) noexcept;
  OutboundConnector& operator=(OutboundConnector&&) noexcept;
  ~OutboundConnector();

 private:
  explicit OutboundConnector(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace oxbrow::embed
