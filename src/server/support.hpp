#pragma once
// Small checks and helpers of accept and connect: listener settings a protocol needs, the
// first hop's local bind and transport.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/ip.hpp"
#include "core/protocol.hpp"
#include "core/result.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::server {

// An error object that is only a message.
inline core::AnyError text_error(std::string message) { return core::AnyError(std::move(message)); }

core::Result<core::TargetAddr, core::AnyError> require_fixed_target(const std::optional<core::TargetAddr>& fixed);

bool contains_nul_byte(std::string_view bytes) noexcept;

// An empty buffer with room for a handshake read.
std::vector<uint8_t> new_read_buffer();

// Absent text: no local bind. Otherwise an IP address, or "hop 0: invalid local bind '{}': {}".
core::Result<std::optional<core::IpAddr>, core::AnyError> parse_local_bind(const std::optional<std::string>& text);

// The first hop's opened transport, or "hop 0: transport {} cannot be opened".
template <class Transport>
core::Result<Transport, core::AnyError> require_hop0_transport(std::optional<Transport> transport,
                                                               core::ProtocolKind kind) {
  if (!transport) {
    return core::unexpected(text_error("hop 0: transport " + std::string(core::debug_name(kind)) + " cannot be opened"));
  }
  return std::move(*transport);
}

}  // namespace oxbrow::server
