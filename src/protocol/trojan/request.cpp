/*
 * Lays out the request as one contiguous buffer, so that the caller can send it with a single
 * write; the password goes in only as its hash.
 */
#include "protocol/trojan/request.hpp"

#include <fmt/format.h>

#include "protocol/trojan/hash.hpp"

namespace oxbrow::protocol::trojan {

core::Result<std::vector<uint8_t>, TrojanError> build_trojan_request(const core::TargetAddr& target,
                                                                      std::string_view password) {
  // TargetHost's text is the name as written, dotted IPv4, or RFC 5952 IPv6 without brackets.
  const std::string host = target.host.to_string();
  // The length travels in one byte, so 255 is the most it can state and the cast below loses
  // nothing.
  if (host.empty() || host.size() > 255) {
    return core::unexpected(
        TrojanError::protocol(fmt::format("invalid domain length: {} (must be 1-255)", host.size())));
  }
  const std::string hash = trojan_password_hash(password);
  std::vector<uint8_t> request;
  request.reserve(hash.size() + host.size() + 7);
  request.insert(request.end(), hash.begin(), hash.end());
  request.insert(request.end(), {'\r', '\n', kCmdConnect, 0x03, static_cast<uint8_t>(host.size())});
  request.insert(request.end(), host.begin(), host.end());
  // Port 443 is 0x01bb and goes out as 0x01, 0xbb.
  request.insert(request.end(), {static_cast<uint8_t>(target.port >> 8), static_cast<uint8_t>(target.port & 0xff),
                                 '\r', '\n'});
  return request;
}

}  // namespace oxbrow::protocol::trojan
