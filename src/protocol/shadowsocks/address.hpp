#pragma once
// The address header at the front of a Shadowsocks payload: the SOCKS5 address form.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "core/target_addr.hpp"
#include "protocol/shadowsocks/error.hpp"

namespace oxbrow::protocol::shadowsocks {

struct DecodedAddress {
  core::TargetAddr target;
  std::size_t used = 0;
};

// A domain over 255 bytes is InvalidAddress("domain too long: {} bytes (max 255)").
core::Result<std::vector<uint8_t>, ShadowsocksError> encode_ss_address(const core::TargetAddr& target);
// Appends the header to `out`; on failure `out` is unchanged.
core::Result<void, ShadowsocksError> encode_ss_address_into(const core::TargetAddr& target, std::vector<uint8_t>& out);
// The header at the front of `bytes` and how many bytes it used; bytes after it are not looked at.
core::Result<DecodedAddress, ShadowsocksError> decode_ss_address(std::span<const uint8_t> bytes);

}  // namespace oxbrow::protocol::shadowsocks
