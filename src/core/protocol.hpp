#pragma once
// The shared protocol vocabularies: hop protocols, inbound protocols, reject reasons.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oxbrow::core {

enum class ProtocolKind : uint8_t {
  Http, HttpOnly, Socks4, Socks5, Shadowsocks, ShadowsocksR, Trojan,
  Http2, Http3, Quic, WebSocket, Raw, Ssh, Unix,
};
inline constexpr std::size_t kProtocolKindCount = 14;

// The value's name ("ShadowsocksR").
std::string_view debug_name(ProtocolKind kind) noexcept;
// The keyword a chain is written back with ("ssr").
std::string_view uri_keyword(ProtocolKind kind) noexcept;
// The label of upstream metrics: the keyword, but "websocket" as the inbound side names it.
std::string_view metric_label(ProtocolKind kind) noexcept;
// "[Http, Socks5]"
std::string debug_list(std::span<const ProtocolKind> kinds);

enum class InboundProtocol : uint8_t {
  Http, Socks4, Socks5, Shadowsocks, Ssr, Trojan, H2, H3, Quic, WebSocket, Raw, Echo, Reverse,
};
std::string_view to_string(InboundProtocol p) noexcept;

enum class RejectReason : uint8_t { UnsupportedProtocol, AuthRequired, AccessDenied, Blocked, InternalError };
std::string_view debug_name(RejectReason r) noexcept;
std::string_view to_string(RejectReason r) noexcept;
// The configuration name ("auth-required"); exact, case-sensitive.
std::string_view config_name(RejectReason r) noexcept;
std::optional<RejectReason> reject_reason_from_config(std::string_view name) noexcept;

// The error an accept loop ends with when it is told to stop.
struct ListenerCancelled {
  static constexpr std::string_view text() noexcept { return "listener cancelled"; }
  static constexpr std::string_view debug() noexcept { return "ListenerCancelled"; }
};

}  // namespace oxbrow::core
