/*
 * Turns optional settings into values or finished error texts that accept and connect code can
 * return unchanged.
 */
#include "server/support.hpp"

#include <fmt/format.h>

namespace oxbrow::server {

core::Result<core::TargetAddr, core::AnyError> require_fixed_target(const std::optional<core::TargetAddr>& fixed) {
  if (!fixed) return core::unexpected(text_error("raw listener requires fixed_target"));
  return *fixed;
}

bool contains_nul_byte(std::string_view bytes) noexcept { return bytes.find('\0') != std::string_view::npos; }

std::vector<uint8_t> new_read_buffer() {
  std::vector<uint8_t> buffer;
  buffer.reserve(256);
  return buffer;
}

core::Result<std::optional<core::IpAddr>, core::AnyError> parse_local_bind(const std::optional<std::string>& text) {
  // Absent text succeeds with an empty optional, so callers test the result first and then the
  // optional; an empty string counts as present and goes to the parser.
  if (!text) return std::optional<core::IpAddr>();
  auto ip = core::parse_ip(*text);
  if (!ip) {
    return core::unexpected(text_error(fmt::format("hop 0: invalid local bind '{}': invalid IP address syntax", *text)));
  }
  return std::optional<core::IpAddr>(*ip);
}

}  // namespace oxbrow::server
