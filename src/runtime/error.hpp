#pragma once
// The runtime's small vocabularies: the platform capabilities some listener kinds need, with the
// status of a probe, and the error of starting and running a service.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace oxbrow::runtime {

enum class PlatformCapability : uint8_t {
  LinuxOriginalDstIpv4,
  LinuxOriginalDstIpv6,
  LinuxTransparentBind,
  MacosPfOriginalDst,
  UnixDomainSockets,
};
// The variant name ("LinuxOriginalDstIpv4"), as log events show it.
std::string_view debug_name(PlatformCapability capability) noexcept;

enum class CapabilityStatus : uint8_t {
  Available,
  MissingPrivilege,
  UnsupportedPlatform,
  KernelUnsupported,
  DisabledAtCompileTime,
};
// "available", "missing privilege", ...
std::string_view to_string(CapabilityStatus status) noexcept;

// Whether the kernel has IPv4 packet-filter tables loaded, read from `path`.
CapabilityStatus probe_ip_tables(const std::string& path = "/proc/net/ip_tables_names");

// Whether redirected connections can be asked for their original destination: the IPv4 packet
// filter's tables are loaded, or, with only nftables rules, connection tracking is (the lookup
// reads the tracked connection, whichever filter redirected it).
CapabilityStatus probe_redirection(const std::string& ip_tables_path = "/proc/net/ip_tables_names",
                                   const std::string& conntrack_path = "/proc/sys/net/netfilter/nf_conntrack_max");

using CapabilityProbe = std::function<CapabilityStatus()>;

class SupervisorError {
 public:
  enum class Kind : uint8_t { Config, ListenerBind, AdminBind, RuntimeInit, Runtime };

  static SupervisorError config(std::string message) { return SupervisorError(Kind::Config, std::move(message), {}, {}); }
  static SupervisorError listener_bind(std::string bind, core::IoError error) {
    return SupervisorError(Kind::ListenerBind, {}, std::move(bind), std::move(error));
  }
  static SupervisorError admin_bind(std::string bind, core::IoError error) {
    return SupervisorError(Kind::AdminBind, {}, std::move(bind), std::move(error));
  }
  static SupervisorError runtime_init(core::IoError error) {
    return SupervisorError(Kind::RuntimeInit, {}, {}, std::move(error));
  }
  static SupervisorError runtime(std::string message) { return SupervisorError(Kind::Runtime, std::move(message), {}, {}); }
  // The error a bind text that is no socket address gives.
  static core::IoError invalid_socket_address() { return core::IoError::custom("invalid socket address syntax"); }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const std::string& bind() const noexcept { return bind_; }
  const core::IoError& io_error() const noexcept { return io_; }
  // "configuration error: ...", "listener bind error on {bind}: {error}", ...
  std::string to_string() const;

 private:
  SupervisorError(Kind kind, std::string message, std::string bind, core::IoError io)
      : kind_(kind), message_(std::move(message)), bind_(std::move(bind)), io_(std::move(io)) {}
  Kind kind_;
  std::string message_;
  std::string bind_;
  core::IoError io_;
};

}  // namespace oxbrow::runtime
