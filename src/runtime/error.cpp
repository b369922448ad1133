/*
 * Puts enum values and start-up errors into words, and probes files the kernel exposes to learn
 * whether redirected connections can be resolved. The broader probe runs the table probe first and
 * turns to connection tracking only when that answers KernelUnsupported. Nothing is cached, so an
 * answer holds for the moment of the call.
 */
#include "runtime/error.hpp"

#include <cerrno>
#include <optional>

#include <unistd.h>

#include "core/whole_file.hpp"

namespace oxbrow::runtime {

std::string_view debug_name(PlatformCapability capability) noexcept {
  switch (capability) {
    case PlatformCapability::LinuxOriginalDstIpv4: return "LinuxOriginalDstIpv4";
    case PlatformCapability::LinuxOriginalDstIpv6: return "LinuxOriginalDstIpv6";
    case PlatformCapability::LinuxTransparentBind: return "LinuxTransparentBind";
    case PlatformCapability::MacosPfOriginalDst: return "MacosPfOriginalDst";
    case PlatformCapability::UnixDomainSockets: return "UnixDomainSockets";
  }
  // The switch has no default label, so a compiler can warn when a new enumerator lacks a name;
  // only a value outside the enumerators gets here.
  return "";
}

std::string_view to_string(CapabilityStatus status) noexcept {
  switch (status) {
    case CapabilityStatus::Available: return "available";
    case CapabilityStatus::MissingPrivilege: return "missing privilege";
    case CapabilityStatus::UnsupportedPlatform: return "unsupported platform";
    case CapabilityStatus::KernelUnsupported: return "kernel unsupported";
    case CapabilityStatus::DisabledAtCompileTime: return "disabled at compile time";
  }
  return "";
}

CapabilityStatus probe_ip_tables(const std::string& path) {
  const auto text = core::read_whole_file(path);
  if (!text) {
    const core::IoError* io = text.error().io_error();
    const auto err = io ? io->os_error() : std::nullopt;
    // An error without an OS number leaves `err` empty, which equals neither constant: EACCES
    // gives MissingPrivilege, ENOENT or no number gives KernelUnsupported.
    return err == EACCES || err == EPERM ? CapabilityStatus::MissingPrivilege : CapabilityStatus::KernelUnsupported;
  }
  // A readable file may still list no table: "filter\n" gives Available, empty or blank text does
  // not.
  return text->find_first_not_of(" \t\r\n\v\f") == std::string::npos ? CapabilityStatus::KernelUnsupported
                                                                       : CapabilityStatus::Available;
}

CapabilityStatus probe_redirection(const std::string& ip_tables_path, const std::string& conntrack_path) {
  const CapabilityStatus tables = probe_ip_tables(ip_tables_path);
  // MissingPrivilege is passed on unchanged, so that the conntrack check does not mask a
  // permission problem.
  if (tables != CapabilityStatus::KernelUnsupported) return tables;
  return ::access(conntrack_path.c_str(), F_OK) == 0 ? CapabilityStatus::Available : tables;
}

std::string SupervisorError::to_string() const {
  switch (kind_) {
    case Kind::Config: return "configuration error: " + message_;
    case Kind::ListenerBind: return "listener bind error on " + bind_ + ": " + io_.to_string();
    case Kind::AdminBind: return "admin bind error on " + bind_ + ": " + io_.to_string();
    case Kind::RuntimeInit: return "failed to initialise the asynchronous runtime: " + io_.to_string();
    case Kind::Runtime: return "runtime error: " + message_;
  }
  return message_;
}

}  // namespace oxbrow::runtime
