/*
 * Seals and opens single datagrams in two forms, keeping no state between calls. Each path derives
 * a subkey from the master key and the salt at the front of the packet, and works on a plaintext
 * made of an address header followed by the payload. The standard form seals that plaintext as one
 * block; the vexo form cuts it into chunks with sealed lengths under a rising nonce. Opening
 * reverses this and ends in split_plaintext for both forms. A failed step returns an error for the
 * whole datagram and no partial payload.
 */
#include "protocol/shadowsocks/udp.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "protocol/shadowsocks/address.hpp"
#include "protocol/shadowsocks/crypto.hpp"

namespace oxbrow::protocol::shadowsocks {

namespace {

// The nonce is fixed, so the salt has to change: reusing one under the same master key would
// repeat a key and nonce pair.
constexpr Nonce kZeroNonce{};

core::Result<void, ShadowsocksError> check_salt(ShadowsocksMethod method, std::span<const uint8_t> salt) {
  if (salt.size() == salt_len(method)) return {};
  return core::unexpected(ShadowsocksError::decryption_failed(
      fmt::format("salt must be {} bytes, got {}", salt_len(method), salt.size())));
}

// The address header stores a domain's length in one byte, hence the limit of 255. IP targets pass
// without a check.
core::Result<void, ShadowsocksError> check_domain(const core::TargetAddr& target) {
  if (!target.host.is_domain() || target.host.domain_name().size() <= 255) return {};
  return core::unexpected(ShadowsocksError::invalid_address(
      fmt::format("domain too long: {} exceeds maximum {}", target.host.domain_name().size(), 255)));
}

// The address header followed by the payload, with room reserved for `extra` sealed bytes.
core::Result<std::vector<uint8_t>, ShadowsocksError> plaintext_of(const core::TargetAddr& target,
                                                                  std::span<const uint8_t> payload) {
  std::vector<uint8_t> plain;
  // Room for the largest header, a domain: type byte, length byte, 255 name bytes and 2 port
  // bytes, 259 in all.
  plain.reserve(1 + 1 + 255 + 2 + payload.size());
  auto header = encode_ss_address_into(target, plain);
  if (!header) return core::unexpected(std::move(header).error());
  plain.insert(plain.end(), payload.begin(), payload.end());
  return plain;
}

core::Result<OpenedPacket, ShadowsocksError> split_plaintext(std::span<const uint8_t> plain) {
  auto address = decode_ss_address(plain);
  if (!address) return core::unexpected(std::move(address).error());
  return OpenedPacket{std::move(address->target), std::vector<uint8_t>(plain.begin() + address->used, plain.end())};
}

ShadowsocksError packet_too_short() { return ShadowsocksError::decryption_failed("packet too short"); }
ShadowsocksError nonce_overflow() { return ShadowsocksError::other("nonce increment overflow"); }

}  // namespace

// The salt is checked before the domain here, while seal_vexo_udp_packet checks the domain first,
// so with both bad the two report different errors.
core::Result<std::vector<uint8_t>, ShadowsocksError> seal_udp_packet(ShadowsocksMethod method,
                                                                     std::span<const uint8_t> master_key,
                                                                     const core::TargetAddr& target,
                                                                     std::span<const uint8_t> payload,
                                                                     std::span<const uint8_t> salt) {
  if (auto ok = check_salt(method, salt); !ok) return core::unexpected(std::move(ok).error());
  const KeyBytes subkey = derive_subkey(method, master_key, salt);
  if (auto ok = check_domain(target); !ok) return core::unexpected(std::move(ok).error());
  auto plain = plaintext_of(target, payload);
  if (!plain) return core::unexpected(std::move(plain).error());
  auto cipher = AeadCipher::create(method, subkey.bytes());
  if (!cipher) return core::unexpected(std::move(cipher).error());
  std::vector<uint8_t> packet(salt.size() + plain->size() + TAG_LEN);
  std::copy(salt.begin(), salt.end(), packet.begin());
  auto sealed = cipher->seal_to(kZeroNonce, *plain, packet.data() + salt.size());
  if (!sealed) return core::unexpected(std::move(sealed).error());
  return packet;
}

core::Result<OpenedPacket, ShadowsocksError> open_udp_packet(ShadowsocksMethod method,
                                                             std::span<const uint8_t> master_key,
                                                             std::span<const uint8_t> packet) {
  const std::size_t s = salt_len(method);
  // Must precede packet.first(s) below, which requires at least s bytes. A packet of exactly this
  // length passes with no room for plaintext.
  if (packet.size() < s + TAG_LEN) return core::unexpected(packet_too_short());
  if (packet.size() > MAX_UDP_PACKET) {
    return core::unexpected(ShadowsocksError::decryption_failed(
        fmt::format("packet too large: {} exceeds maximum {}", packet.size(), MAX_UDP_PACKET)));
  }
  const KeyBytes subkey = derive_subkey(method, master_key, packet.first(s));
  auto plain = aead_open_with_key(method, subkey.bytes(), kZeroNonce, packet.subspan(s));
  if (!plain) return core::unexpected(std::move(plain).error());
  return split_plaintext(*plain);
}

core::Result<std::vector<uint8_t>, ShadowsocksError> seal_vexo_udp_packet(ShadowsocksMethod method,
                                                                          std::span<const uint8_t> master_key,
                                                                          const core::TargetAddr& target,
                                                                          std::span<const uint8_t> payload,
                                                                          std::span<const uint8_t> salt) {
  if (auto ok = check_domain(target); !ok) return core::unexpected(std::move(ok).error());
  auto plain = plaintext_of(target, payload);
  if (!plain) return core::unexpected(std::move(plain).error());
  if (auto ok = check_salt(method, salt); !ok) return core::unexpected(std::move(ok).error());
  const KeyBytes subkey = derive_subkey(method, master_key, salt);
  auto cipher = AeadCipher::create(method, subkey.bytes());
  if (!cipher) return core::unexpected(std::move(cipher).error());
  // Rounds up: with a 16383-byte maximum, 20000 bytes of plaintext give (20000 + 16382) / 16383 =
  // 2 pieces, of 16383 and 3617 bytes.
  const std::size_t pieces = (plain->size() + MAX_CHUNK_PAYLOAD - 1) / MAX_CHUNK_PAYLOAD;
  std::vector<uint8_t> packet;
  packet.reserve(salt.size() + plain->size() + pieces * CHUNK_OVERHEAD);
  packet.insert(packet.end(), salt.begin(), salt.end());
  Nonce nonce{};
  for (std::size_t at = 0; at < plain->size(); at += MAX_CHUNK_PAYLOAD) {
    const auto piece = std::span(*plain).subspan(at, std::min(MAX_CHUNK_PAYLOAD, plain->size() - at));
    auto chunk = append_chunk(*cipher, nonce, piece, packet);
    if (!chunk) return core::unexpected(std::move(chunk).error());
    // A chunk uses two nonces, one for its length and one for its payload, matching the two steps
    // in open_vexo_udp_packet: the first chunk takes 0 and 1, the second 2 and 3.
    if (!increment_nonce(nonce) || !increment_nonce(nonce)) return core::unexpected(nonce_overflow());
  }
  return packet;
}

core::Result<OpenedPacket, ShadowsocksError> open_vexo_udp_packet(ShadowsocksMethod method,
                                                                  std::span<const uint8_t> master_key,
                                                                  std::span<const uint8_t> packet) {
  const std::size_t s = salt_len(method);
  if (packet.size() < s + CHUNK_OVERHEAD) return core::unexpected(packet_too_short());
  const KeyBytes subkey = derive_subkey(method, master_key, packet.first(s));
  auto cipher = AeadCipher::create(method, subkey.bytes());
  if (!cipher) return core::unexpected(std::move(cipher).error());
  // Blocks are opened in place but the caller's bytes are const, so the work is done on a copy
  // without the salt.
  std::vector<uint8_t> work(packet.begin() + static_cast<std::ptrdiff_t>(s), packet.end());
  std::vector<uint8_t> plain;
  plain.reserve(work.size());
  Nonce nonce{};
  // Chunks must fill the datagram exactly; a short tail refuses all of it. A chunk of length zero
  // adds nothing but still moves `p` past its two blocks, so the loop advances.
  for (std::size_t p = 0; p < work.size();) {
    if (work.size() - p < LENGTH_BLOCK_LEN) {
      return core::unexpected(ShadowsocksError::decryption_failed("data too short for vexo length block"));
    }
    auto length = cipher->open_in_place(nonce, std::span(work).subspan(p, LENGTH_BLOCK_LEN));
    if (!length) return core::unexpected(std::move(length).error());
    // Big-endian: the bytes 0x01 0x2C give 256 + 44 = 300.
    const std::size_t n = (std::size_t{(*length)[0]} << 8) | (*length)[1];
    // Two bytes can state up to 65535, so the limit is checked even though the length block has
    // been authenticated.
    if (n > MAX_CHUNK_PAYLOAD) {
      return core::unexpected(ShadowsocksError::decryption_failed(
          fmt::format("payload length {} exceeds maximum {}", n, MAX_CHUNK_PAYLOAD)));
    }
    p += LENGTH_BLOCK_LEN;
    // `p` is at most the buffer's size here, so the subtraction cannot wrap. Without this check
    // the subspan below could reach past the end.
    if (work.size() - p < n + TAG_LEN) {
      return core::unexpected(ShadowsocksError::decryption_failed("data too short for vexo payload block"));
    }
    if (!increment_nonce(nonce)) return core::unexpected(nonce_overflow());
    auto body = cipher->open_in_place(nonce, std::span(work).subspan(p, n + TAG_LEN));
    if (!body) return core::unexpected(std::move(body).error());
    if (!increment_nonce(nonce)) return core::unexpected(nonce_overflow());
    // Pieces are joined before any parsing, so an address header split across two chunks still
    // decodes.
    plain.insert(plain.end(), body->begin(), body->end());
    p += n + TAG_LEN;
  }
  return split_plaintext(plain);
}

// The returned span points into `buffer`, which must outlive it; bytes beyond the method's salt
// length are not written.
std::span<const uint8_t> fresh_salt(ShadowsocksMethod method, std::array<uint8_t, 32>& buffer) {
  const std::size_t length = salt_len(method);
  RAND_bytes(buffer.data(), static_cast<int>(length));
  return {buffer.data(), length};
}

}  // namespace oxbrow::protocol::shadowsocks
