#pragma once
// The CONNECT request that opens a client's Trojan stream: hash, CRLF, CMD 0x01, ATYP 0x03
// (a host text, also for IP destinations), length, host, port big-endian, CRLF.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/target_addr.hpp"
#include "protocol/trojan/error.hpp"

namespace oxbrow::protocol::trojan {

inline constexpr uint8_t kCmdConnect = 0x01;

// Fails with Protocol when the host text is empty or longer than 255 bytes.
core::Result<std::vector<uint8_t>, TrojanError> build_trojan_request(const core::TargetAddr& target,
                                                                      std::string_view password);

}  // namespace oxbrow::protocol::trojan
