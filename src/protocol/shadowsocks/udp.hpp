#pragma once
// The two UDP packet forms, as pure functions: the standard packet (salt, then address header
// and payload sealed as one block with the zero nonce) and the vexo form (salt, then the TCP
// chunk format applied to one datagram). The caller supplies the master key and, for sealing,
// a fresh random salt.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "core/target_addr.hpp"
#include "protocol/shadowsocks/error.hpp"
#include "protocol/shadowsocks/method.hpp"

namespace oxbrow::protocol::shadowsocks {

inline constexpr std::size_t MAX_UDP_PACKET = 65535;

// A fresh random salt of the method's length, for every datagram sealed.
std::span<const uint8_t> fresh_salt(ShadowsocksMethod method, std::array<uint8_t, 32>& buffer);

struct OpenedPacket {
  core::TargetAddr target;
  std::vector<uint8_t> payload;
};

core::Result<std::vector<uint8_t>, ShadowsocksError> seal_udp_packet(ShadowsocksMethod method,
                                                                     std::span<const uint8_t> master_key,
                                                                     const core::TargetAddr& target,
                                                                     std::span<const uint8_t> payload,
                                                                     std::span<const uint8_t> salt);
core::Result<OpenedPacket, ShadowsocksError> open_udp_packet(ShadowsocksMethod method,
                                                             std::span<const uint8_t> master_key,
                                                             std::span<const uint8_t> packet);
core::Result<std::vector<uint8_t>, ShadowsocksError> seal_vexo_udp_packet(ShadowsocksMethod method,
                                                                          std::span<const uint8_t> master_key,
                                                                          const core::TargetAddr& target,
                                                                          std::span<const uint8_t> payload,
                                                                          std::span<const uint8_t> salt);
core::Result<OpenedPacket, ShadowsocksError> open_vexo_udp_packet(ShadowsocksMethod method,
                                                                  std::span<const uint8_t> master_key,
                                                                  std::span<const uint8_t> packet);

}  // namespace oxbrow::protocol::shadowsocks
