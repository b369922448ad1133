#pragma once
// Key derivation and AEAD sealing of Shadowsocks: the MD5 master key of a password, HKDF-SHA1
// subkeys per salt, single blocks and length-prefixed chunks. Key bytes live in cleansed
// buffers; ciphers keep their key schedule for the life of a stream direction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "protocol/shadowsocks/error.hpp"
#include "protocol/shadowsocks/method.hpp"

using EVP_CIPHER_CTX = struct evp_cipher_ctx_st;

namespace oxbrow::protocol::shadowsocks {

// A fixed-capacity key buffer, wiped when released or replaced.
class KeyBytes {
 public:
  static constexpr std::size_t kCapacity = MASTER_KEY_LEN;
  KeyBytes() noexcept = default;
  explicit KeyBytes(std::span<const uint8_t> bytes) noexcept;
  KeyBytes(const KeyBytes& other) noexcept : KeyBytes(other.bytes()) {}
  KeyBytes& operator=(const KeyBytes& other) noexcept;
  ~KeyBytes();

  std::span<const uint8_t> bytes() const noexcept { return {data_.data(), size_}; }
  std::span<uint8_t> mutable_bytes(std::size_t size) noexcept;
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  std::array<uint8_t, kCapacity> data_{};
  std::size_t size_ = 0;
};

using Nonce = std::array<uint8_t, NONCE_LEN>;

// The 96-bit little-endian increment; false (and `nonce` unchanged) when it was all 0xFF.
bool increment_nonce(Nonce& nonce) noexcept;

// The fixed text of every AEAD failure.
inline constexpr std::string_view kAeadErrorText = "aead error";

KeyBytes derive_master_key(std::span<const uint8_t> password);
KeyBytes derive_subkey(ShadowsocksMethod method, std::span<const uint8_t> master_key, std::span<const uint8_t> salt);
KeyBytes derive_subkey_from_password(ShadowsocksMethod method, std::span<const uint8_t> password,
                                     std::span<const uint8_t> salt);

inline std::span<const uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A keyed AEAD of one method. Sealing and opening work in place, so a stream seals into and
// opens from its own buffers without a copy per chunk.
class AeadCipher {
 public:
  static core::Result<AeadCipher, ShadowsocksError> create(ShadowsocksMethod method, std::span<const uint8_t> key);
  AeadCipher(AeadCipher&&) noexcept;
  AeadCipher& operator=(AeadCipher&&) noexcept;
  ~AeadCipher();

  ShadowsocksMethod method() const noexcept { return method_; }

  // Encrypts `data` in place and writes the tag to `tag` (TAG_LEN bytes).
  core::Result<void, ShadowsocksError> seal_in_place(const Nonce& nonce, std::span<uint8_t> data,
                                                     std::span<uint8_t> tag);
  // Encrypts `plaintext` into `out` (plaintext size + TAG_LEN bytes); the two may be the same.
  core::Result<void, ShadowsocksError> seal_to(const Nonce& nonce, std::span<const uint8_t> plaintext,
                                               uint8_t* out);
  // Opens `sealed` (ciphertext then tag) in place; the plaintext is its first size - TAG_LEN bytes.
  core::Result<std::span<uint8_t>, ShadowsocksError> open_in_place(const Nonce& nonce, std::span<uint8_t> sealed);
  // Opens `sealed` into `out` (sealed size - TAG_LEN bytes); `out` may be `sealed` itself.
  core::Result<std::span<uint8_t>, ShadowsocksError> open_to(const Nonce& nonce, std::span<const uint8_t> sealed,
                                                            uint8_t* out);

  core::Result<std::vector<uint8_t>, ShadowsocksError> encrypt(const Nonce& nonce, std::span<const uint8_t> plaintext);
  core::Result<std::vector<uint8_t>, ShadowsocksError> decrypt(const Nonce& nonce, std::span<const uint8_t> sealed);

 private:
  AeadCipher(ShadowsocksMethod method, EVP_CIPHER_CTX* ctx) noexcept : method_(method), ctx_(ctx) {}
  ShadowsocksMethod method_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// One block under a temporary cipher, released (and its key schedule wiped) on every path.
core::Result<std::vector<uint8_t>, ShadowsocksError> seal_aead_block(ShadowsocksMethod method,
                                                                     std::span<const uint8_t> key, const Nonce& nonce,
                                                                     std::span<const uint8_t> plaintext);
core::Result<std::vector<uint8_t>, ShadowsocksError> aead_open_with_key(ShadowsocksMethod method,
                                                                        std::span<const uint8_t> key,
                                                                        const Nonce& nonce,
                                                                        std::span<const uint8_t> sealed);

// A chunk: the sealed 2-byte length with `nonce`, then the sealed payload with nonce + 1.
// `nonce` itself is left unchanged.
core::Result<std::vector<uint8_t>, ShadowsocksError> seal_chunk_with_cipher(AeadCipher& cipher, const Nonce& nonce,
                                                                            std::span<const uint8_t> payload);
// Appends the chunk to `out` without a buffer of its own.
core::Result<void, ShadowsocksError> append_chunk(AeadCipher& cipher, const Nonce& nonce,
                                                  std::span<const uint8_t> payload, std::vector<uint8_t>& out);
// Refuses payloads of 16384 bytes or more before any key work.
core::Result<std::vector<uint8_t>, ShadowsocksError> seal_aead_chunk(ShadowsocksMethod method,
                                                                     std::span<const uint8_t> key, const Nonce& nonce,
                                                                     std::span<const uint8_t> payload);

}  // namespace oxbrow::protocol::shadowsocks
