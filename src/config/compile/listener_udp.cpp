/*
 * Turns the UDP table of one listener into checked settings, or into the first error found,
 * labelled with the field or listener it concerns. The mode is settled first because the protocol,
 * target and client pin checks depend on it. The enabled flag is looked at only after those
 * checks, so a disabled table still has to pass them. The remaining fields are read last, each one
 * replacing a default that the settings object already holds.
 */
#include <array>

#include <fmt/format.h>

#include "config/compile/common.hpp"
#include "config/compile/compile.hpp"
#include "core/socket_address.hpp"

namespace oxbrow::config {
namespace {

using core::InboundProtocol;
using detail::fail;

// Matching is exact and case-sensitive. An unlisted name gives nullopt instead of an error, so the
// caller chooses the message. Some modes have two spellings: "socks5" and "socks5_udp_associate"
// give the same one.
std::optional<UdpMode> udp_mode_from_name(std::string_view name) {
  struct Entry {
    std::string_view name;
    UdpMode mode;
  };
  // The size has to follow the list: too small does not compile, and too large leaves entries with
  // an empty name, which an empty mode string would match.
  static constexpr std::array<Entry, 9> kNames = {{
      {"socks5_udp_associate", UdpMode::Socks5UdpAssociate}, {"socks5", UdpMode::Socks5UdpAssociate},
      {"standalone_vexo_udp", UdpMode::StandaloneVexoUdp}, {"standalone", UdpMode::StandaloneVexoUdp},
      {"shadowsocks_udp", UdpMode::ShadowsocksUdp}, {"shadowsocks", UdpMode::ShadowsocksUdp},
      {"echo", UdpMode::UdpEcho}, {"fixed_target", UdpMode::UdpFixedTarget}, {"fixed-target", UdpMode::UdpFixedTarget},
  }};
  for (const auto& e : kNames) {
    if (e.name == name) return e.mode;
  }
  return std::nullopt;
}

bool serves(const std::vector<InboundProtocol>& protocols, InboundProtocol p) {
  for (auto q : protocols) {
    if (q == p) return true;
  }
  return false;
}

// Missing text becomes loopback with port 0, which asks the system for a free port when the socket
// is bound. Text that is present but malformed is an error and never falls back.
CompileResult<UdpSocketAddr> socket_address_or_loopback(const std::optional<std::string>& text, const std::string& field) {
  const std::string value = text.value_or("127.0.0.1:0");
  auto parsed = core::parse_socket_address(value);
  if (!parsed) return fail(field, "invalid socket address: " + value);
  return UdpSocketAddr(parsed->address(), parsed->port());
}

// Only a written zero is refused; the fallback is returned unchecked. Callers name T explicitly,
// since deducing it from both the optional and the fallback fails when their types differ.
template <class T>
CompileResult<T> positive_or(const std::optional<T>& value, T fallback, const std::string& field) {
  if (!value) return fallback;
  if (*value == 0) return fail(field, "must be greater than 0");
  return *value;
}

}  // namespace

CompileResult<UdpSettings> compile_listener_udp(const ListenerUdpConfig& u, const std::vector<InboundProtocol>& protocols,
                                                const std::string& P) {
  const std::string U = P + ".udp";
  UdpSettings s;

  // Without a written mode, the one UdpSettings starts with stays in place and goes through the
  // same protocol checks below.
  if (u.mode) {
    const auto mode = udp_mode_from_name(*u.mode);
    if (!mode) {
      // A mode nobody knows is read as the default one, which needs socks5.
      if (!serves(protocols, InboundProtocol::Socks5)) return fail(P, "UDP config requires socks5 protocol");
      // Reached only when the listener serves socks5. Without it, the same unknown mode is
      // reported as a missing protocol on the listener path instead.
      return fail(U + ".mode", fmt::format("unknown UDP mode '{}'; expected 'socks5_udp_associate', "
                                           "'standalone_vexo_udp', 'shadowsocks_udp', or 'echo'",
                                           *u.mode));
    }
    s.mode = *mode;
  }
  if (s.mode == UdpMode::Socks5UdpAssociate && !serves(protocols, InboundProtocol::Socks5)) {
    return fail(P, "UDP config requires socks5 protocol");
  }
  if (s.mode == UdpMode::UdpEcho && !serves(protocols, InboundProtocol::Echo)) {
    return fail(P, "echo UDP mode requires echo protocol");
  }

  // A written target is parsed whatever the mode is, so a malformed one fails even in echo mode.
  // Only the fixed target mode turns a missing target into an error.
  if (u.fixed_target) {
    auto target = core::TargetAddr::parse(*u.fixed_target);
    if (!target) return fail(P + ".udp.fixed_target", target.error());
    s.fixed_target = std::move(*target);
  } else if (s.mode == UdpMode::UdpFixedTarget) {
    return fail(P + ".udp.fixed_target", "fixed_target UDP mode requires a target");
  }

  if (s.mode == UdpMode::ShadowsocksUdp) {
    if (!serves(protocols, InboundProtocol::Shadowsocks)) return fail(P, "shadowsocks_udp mode requires shadowsocks protocol");
    // An absent client_pin counts as true, so only an explicit false fails here. This matches the
    // default applied further down.
    if (!u.client_pin.value_or(true)) {
      return fail(P + ".udp.client_pin", "shadowsocks_udp mode requires client_pin = true for security");
    }
  }

  // Disabled settings keep nothing of the table.
  if (!u.enabled.value_or(true)) {
    // Starting again from the defaults drops the mode and target gathered in s. Bind addresses,
    // timeouts and limits are not parsed on this path, so a malformed bind passes in a disabled
    // table while an unknown mode has already failed.
    UdpSettings disabled = UdpSettings::defaults();
    disabled.enabled = false;
    return disabled;
  }

  auto bind = socket_address_or_loopback(u.bind, U + ".bind");
  if (!bind) return core::unexpected(std::move(bind).error());
  s.bind = *bind;
  s.bind_written = u.bind.has_value();
  if (u.advertise) {
    const auto ip = core::parse_ip(*u.advertise);
    if (!ip) return fail(U + ".advertise", "invalid IP address: " + *u.advertise);
    s.advertise = *ip;
  }
  // The field of s is both the fallback and the destination, here and in the steps below, so the
  // defaults live in UdpSettings alone.
  auto idle = detail::duration_or(u.idle_timeout, s.idle_timeout, U + ".idle_timeout");
  if (!idle) return core::unexpected(std::move(idle).error());
  s.idle_timeout = *idle;
  auto target_idle = detail::duration_or(u.target_idle_timeout, s.target_idle_timeout, U + ".target_idle_timeout");
  if (!target_idle) return core::unexpected(std::move(target_idle).error());
  s.target_idle_timeout = *target_idle;

  auto associations = positive_or<uint64_t>(u.max_associations, s.max_associations, U + ".max_associations");
  if (!associations) return core::unexpected(std::move(associations).error());
  s.max_associations = *associations;
  auto targets = positive_or<uint64_t>(u.max_targets_per_association, s.max_targets_per_association,
                                       U + ".max_targets_per_association");
  if (!targets) return core::unexpected(std::move(targets).error());
  s.max_targets_per_association = *targets;
  if (u.max_datagram_size) {
    const uint64_t n = *u.max_datagram_size;
    // Both ends are allowed: 257 and 65535 pass, 256 and 65536 fail.
    if (n < 257 || n > 65535) return fail(U + ".max_datagram_size", fmt::format("must be between 257 and 65535, got {}", n));
    s.max_datagram_size = n;
  }
  s.client_pin = u.client_pin.value_or(true);
  s.allow_private_egress = u.allow_private_egress.value_or(true);
  auto global = positive_or<uint64_t>(u.max_associations_global, s.max_associations_global, U + ".max_associations_global");
  if (!global) return core::unexpected(std::move(global).error());
  s.max_associations_global = *global;

  auto connect = detail::duration_or(u.upstream_connect_timeout, s.upstream_connect_timeout, U + ".upstream_connect_timeout");
  if (!connect) return core::unexpected(std::move(connect).error());
  s.upstream_connect_timeout = *connect;
  auto upstream_bind = socket_address_or_loopback(u.upstream_udp_bind, U + ".upstream_udp_bind");
  if (!upstream_bind) return core::unexpected(std::move(upstream_bind).error());
  s.upstream_udp_bind = *upstream_bind;

  s.enabled = true;
  return s;
}

}  // namespace oxbrow::config
