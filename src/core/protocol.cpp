/*
 * Maps the protocol and reject-reason enums to fixed strings by using the enumerator's value as a
 * table index, and scans one table for the way back. Each table must keep its enum's order, since
 * a swapped entry still compiles. The index is unchecked, so callers must pass a declared
 * enumerator. The returned views refer to string literals and stay valid for the whole run.
 */
#include "core/protocol.hpp"

#include <array>

namespace oxbrow::core {
namespace {
// A missing entry would compile too, leaving an empty name at the end.
constexpr std::array<std::string_view, kProtocolKindCount> kKindNames = {
    "Http", "HttpOnly", "Socks4", "Socks5", "Shadowsocks", "ShadowsocksR", "Trojan",
    "Http2", "Http3", "Quic", "WebSocket", "Raw", "Ssh", "Unix"};
constexpr std::array<std::string_view, kProtocolKindCount> kKindKeywords = {
    "http", "httponly", "socks4", "socks5", "shadowsocks", "ssr", "trojan",
    "h2", "h3", "quic", "ws", "raw", "ssh", "unix"};
// Not interchangeable with the ProtocolKind tables: Socks5 is 2 here but 3 there, where HttpOnly
// comes first.
constexpr std::array<std::string_view, 13> kInbound = {
    "http", "socks4", "socks5", "shadowsocks", "ssr", "trojan", "h2",
    "h3", "quic", "websocket", "raw", "echo", "reverse"};
constexpr std::array<std::string_view, 5> kReasonNames = {
    "UnsupportedProtocol", "AuthRequired", "AccessDenied", "Blocked", "InternalError"};
constexpr std::array<std::string_view, 5> kReasonTexts = {
    "unsupported protocol", "authentication required", "access denied",
    "target address blocked", "internal error"};
// Read in both directions, so a name written by config_name parses back to the same reason.
constexpr std::array<std::string_view, 5> kReasonConfig = {
    "unsupported-protocol", "auth-required", "access-denied", "blocked", "internal-error"};
}  // namespace

std::string_view debug_name(ProtocolKind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view uri_keyword(ProtocolKind kind) noexcept { return kKindKeywords[static_cast<std::size_t>(kind)]; }
std::string_view metric_label(ProtocolKind kind) noexcept {
  return kind == ProtocolKind::WebSocket ? "websocket" : uri_keyword(kind);
}

// An empty span gives "[]".
std::string debug_list(std::span<const ProtocolKind> kinds) {
  std::string out = "[";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_name(kinds[i]);
  }
  out += "]";
  return out;
}

std::string_view to_string(InboundProtocol p) noexcept { return kInbound[static_cast<std::size_t>(p)]; }
std::string_view debug_name(RejectReason r) noexcept { return kReasonNames[static_cast<std::size_t>(r)]; }
std::string_view to_string(RejectReason r) noexcept { return kReasonTexts[static_cast<std::size_t>(r)]; }
std::string_view config_name(RejectReason r) noexcept { return kReasonConfig[static_cast<std::size_t>(r)]; }

// The matching index is the enumerator: "blocked" is found at 3, which is RejectReason::Blocked,
// while "Blocked" gives nullopt.
std::optional<RejectReason> reject_reason_from_config(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kReasonConfig.size(); ++i) {
    if (kReasonConfig[i] == name) return static_cast<RejectReason>(i);
  }
  return std::nullopt;
}

}  // namespace oxbrow::core
