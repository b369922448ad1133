#pragma once
// The password hash that opens every Trojan connection: SHA-224 of the password, as 56
// lower-case hexadecimal characters (the text, not the digest, travels on the wire).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oxbrow::protocol::trojan {

inline constexpr std::size_t kHashLength = 56;

std::string trojan_password_hash(std::string_view password);

// True when `received` is the hash of `password`; the time taken does not depend on where the
// bytes differ.
bool verify_trojan_password(const std::array<uint8_t, kHashLength>& received, std::string_view password);

}  // namespace oxbrow::protocol::trojan
