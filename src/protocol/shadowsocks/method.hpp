#pragma once
// The AEAD methods a Shadowsocks peer may name, and the legacy stream ciphers that are refused
// with a message of their own.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "protocol/shadowsocks/error.hpp"

namespace oxbrow::protocol::shadowsocks {

inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t MASTER_KEY_LEN = 48;
// The largest payload of one chunk: 0x3FFF, not 0x4000.
inline constexpr std::size_t MAX_CHUNK_PAYLOAD = 0x3FFF;
// The two sealed blocks of a chunk around its payload: length (2 + tag) and the payload's tag.
inline constexpr std::size_t LENGTH_BLOCK_LEN = 2 + TAG_LEN;
inline constexpr std::size_t CHUNK_OVERHEAD = LENGTH_BLOCK_LEN + TAG_LEN;
inline constexpr std::size_t MAX_SALT_LEN = 32;

enum class ShadowsocksMethod : uint8_t { Aes128Gcm, Aes192Gcm, Aes256Gcm, ChaCha20IetfPoly1305 };

// Case-insensitive; an unknown name is UnsupportedMethod, a legacy one LegacyMethodUnsupported,
// each carrying the name as given.
core::Result<ShadowsocksMethod, ShadowsocksError> parse_method(std::string_view name);
bool is_legacy_stream_cipher(std::string_view name);

std::string_view method_name(ShadowsocksMethod m) noexcept;
// Key and salt lengths are equal for every method.
std::size_t key_len(ShadowsocksMethod m) noexcept;
inline std::size_t salt_len(ShadowsocksMethod m) noexcept { return key_len(m); }

}  // namespace oxbrow::protocol::shadowsocks
