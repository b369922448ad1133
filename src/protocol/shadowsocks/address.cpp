/*
 * Converts between targets and the address header of a Shadowsocks payload by way of the SOCKS5
 * address codec. Codec errors are turned into invalid-address errors that keep their text.
 */
#include "protocol/shadowsocks/address.hpp"

#include <fmt/format.h>

#include "protocol/socks/socks_addr.hpp"

namespace oxbrow::protocol::shadowsocks {

using socks::SocksAddr;

core::Result<void, ShadowsocksError> encode_ss_address_into(const core::TargetAddr& target, std::vector<uint8_t>& out) {
  // The SOCKS5 form stores a domain's length in one byte, so 255 is the largest it can express;
  // checking here gives this case its own message.
  if (target.host.is_domain() && target.host.domain_name().size() > 255) {
    return core::unexpected(ShadowsocksError::invalid_address(
        fmt::format("domain too long: {} bytes (max 255)", target.host.domain_name().size())));
  }
  auto encoded = SocksAddr::from_target(target).encode_into(out);
  if (!encoded) return core::unexpected(ShadowsocksError::invalid_address(encoded.error().to_string()));
  return {};
}

core::Result<std::vector<uint8_t>, ShadowsocksError> encode_ss_address(const core::TargetAddr& target) {
  std::vector<uint8_t> out;
  auto encoded = encode_ss_address_into(target, out);
  if (!encoded) return core::unexpected(std::move(encoded).error());
  return out;
}

core::Result<DecodedAddress, ShadowsocksError> decode_ss_address(std::span<const uint8_t> bytes) {
  auto decoded = SocksAddr::decode(bytes);
  if (!decoded) return core::unexpected(ShadowsocksError::invalid_address(decoded.error().to_string()));
  // The used count tells the caller where the payload data begins: an IPv4 header takes 1 + 4 + 2
  // = 7 bytes.
  return DecodedAddress{decoded->address.to_target(), decoded->used};
}

}  // namespace oxbrow::protocol::shadowsocks
