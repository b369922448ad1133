/*
 * Derives Shadowsocks keys and seals and opens AEAD blocks with OpenSSL. A password becomes a
 * master key through chained MD5, and the master key and a salt become a session subkey through
 * HKDF-SHA1. A cipher object keeps one context with the subkey loaded, and each operation sets
 * only the nonce and direction on it. Callers supply the nonces and must not seal twice with the
 * same one under one key. A chunk is two sealed blocks, length then payload, and uses two
 * consecutive nonces.
 */
#include "protocol/shadowsocks/crypto.hpp"

#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace oxbrow::protocol::shadowsocks {

namespace {

constexpr std::string_view kSubkeyInfo = "ss-subkey";
constexpr std::size_t kSha1Len = 20;
constexpr std::size_t kMd5Len = 16;

const char* evp_cipher_name(ShadowsocksMethod m) noexcept {
  switch (m) {
    case ShadowsocksMethod::Aes128Gcm: return "AES-128-GCM";
    case ShadowsocksMethod::Aes192Gcm: return "AES-192-GCM";
    case ShadowsocksMethod::Aes256Gcm: return "AES-256-GCM";
    case ShadowsocksMethod::ChaCha20IetfPoly1305: return "ChaCha20-Poly1305";
  }
  return "";
}

// Fetched once for the process: a cipher named at every context set-up is looked up in the
// provider store each time, that is per stream direction and per UDP packet. They stay for the
// life of the process.
const EVP_CIPHER* evp_cipher(ShadowsocksMethod m) noexcept {
  // The local static is set up once even when several threads arrive together. The enum value is
  // the index, so the methods must keep the values 0 to 3.
  static const std::array<EVP_CIPHER*, 4> fetched = [] {
    std::array<EVP_CIPHER*, 4> ciphers{};
    for (const auto method : {ShadowsocksMethod::Aes128Gcm, ShadowsocksMethod::Aes192Gcm,
                              ShadowsocksMethod::Aes256Gcm, ShadowsocksMethod::ChaCha20IetfPoly1305}) {
      ciphers[static_cast<std::size_t>(method)] = EVP_CIPHER_fetch(nullptr, evp_cipher_name(method), nullptr);
    }
    return ciphers;
  }();
  return fetched[static_cast<std::size_t>(m)];
}

// Sealing and opening each report one fixed text, whichever OpenSSL step failed.
ShadowsocksError seal_error() { return ShadowsocksError::encryption_failed(std::string(kAeadErrorText)); }
ShadowsocksError open_error() { return ShadowsocksError::decryption_failed(std::string(kAeadErrorText)); }

// A cleansed scratch array for intermediate key material.
template <std::size_t N>
struct Scratch {
  std::array<uint8_t, N> bytes{};
  // OPENSSL_cleanse is used because a plain memset on an array about to die may be optimised away.
  ~Scratch() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Writes 20 bytes to out, which the caller must have room for.
void hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> message, uint8_t* out) {
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out, &len);
}

}  // namespace

KeyBytes::KeyBytes(std::span<const uint8_t> bytes) noexcept {
  // Input beyond the capacity is cut off without an error, so callers must keep keys within it.
  size_ = std::min(bytes.size(), kCapacity);
  std::memcpy(data_.data(), bytes.data(), size_);
}

KeyBytes& KeyBytes::operator=(const KeyBytes& other) noexcept {
  // Without this test a self-assignment would wipe the key before copying it.
  if (this != &other) {
    // The whole array is wiped first, so a shorter new key leaves no tail of the old one behind.
    OPENSSL_cleanse(data_.data(), data_.size());
    size_ = other.size_;
    std::memcpy(data_.data(), other.data_.data(), size_);
  }
  return *this;
}

KeyBytes::~KeyBytes() { OPENSSL_cleanse(data_.data(), data_.size()); }

// Drops the old key and lends out the object's own storage to be filled in. The span may be
// shorter than asked for, and it is valid only while this object lives.
std::span<uint8_t> KeyBytes::mutable_bytes(std::size_t size) noexcept {
  OPENSSL_cleanse(data_.data(), data_.size());
  size_ = std::min(size, kCapacity);
  return {data_.data(), size_};
}

bool increment_nonce(Nonce& nonce) noexcept {
  for (auto& byte : nonce) {
    // The nonce is little-endian: a byte that wraps to zero carries into the next, so FF 00
    // becomes 00 01, and the first byte that does not wrap ends the loop.
    if (++byte != 0) return true;
  }
  // Every byte wrapped: it was 2^96 - 1; put it back.
  nonce.fill(0xFF);
  return false;
}

// This is the EVP_BytesToKey scheme with MD5, one round and no salt: the first block is
// MD5(password), and each later one is MD5(previous block + password).
KeyBytes derive_master_key(std::span<const uint8_t> password) {
  KeyBytes key;
  auto out = key.mutable_bytes(MASTER_KEY_LEN);
  Scratch<kMd5Len + 256> input;
  std::vector<uint8_t> long_input;
  for (std::size_t block = 0; block < MASTER_KEY_LEN / kMd5Len; ++block) {
    const std::size_t prefix = block == 0 ? 0 : kMd5Len;
    const std::size_t total = prefix + password.size();
    uint8_t* buffer = input.bytes.data();
    // The fixed array holds 272 bytes. A 260-byte password fits in the first block, but with the
    // 16-byte prefix the second needs 276 and goes to the heap buffer.
    if (total > input.bytes.size()) {
      long_input.resize(total);
      buffer = long_input.data();
    }
    if (prefix) std::memcpy(buffer, out.data() + (block - 1) * kMd5Len, kMd5Len);
    if (!password.empty()) std::memcpy(buffer + prefix, password.data(), password.size());
    EVP_Digest(buffer, total, out.data() + block * kMd5Len, nullptr, EVP_md5(), nullptr);
  }
  if (!long_input.empty()) OPENSSL_cleanse(long_input.data(), long_input.size());
  return key;
}

// HKDF with SHA-1, written out as its extract and expand steps. The output buffer holds two hash
// blocks, so a key length above 40 bytes would not fit.
KeyBytes derive_subkey(ShadowsocksMethod method, std::span<const uint8_t> master_key, std::span<const uint8_t> salt) {
  const std::size_t len = key_len(method);
  Scratch<kSha1Len> prk;
  // In the extract step the salt is the HMAC key and the master key is the message. Only as many
  // master key bytes as the method's key length take part.
  hmac_sha1(salt, master_key.first(std::min(len, master_key.size())), prk.bytes.data());
  Scratch<2 * kSha1Len> okm;
  Scratch<kSha1Len + kSubkeyInfo.size() + 1> message;
  std::size_t previous = 0;
  // A 32-byte key needs two rounds, giving 40 bytes of which the first 32 are kept; a 16-byte key
  // needs one.
  for (std::size_t block = 0; block * kSha1Len < len; ++block) {
    if (previous) std::memcpy(message.bytes.data(), okm.bytes.data() + (block - 1) * kSha1Len, kSha1Len);
    std::memcpy(message.bytes.data() + previous, kSubkeyInfo.data(), kSubkeyInfo.size());
    // The block counter starts at 1 and comes last. The first message is the 9-byte label and the
    // counter, 10 bytes; later ones begin with the previous 20-byte block, making 30.
    message.bytes[previous + kSubkeyInfo.size()] = static_cast<uint8_t>(block + 1);
    hmac_sha1(prk.bytes, std::span(message.bytes.data(), previous + kSubkeyInfo.size() + 1),
              okm.bytes.data() + block * kSha1Len);
    previous = kSha1Len;
  }
  return KeyBytes(std::span(okm.bytes.data(), len));
}

KeyBytes derive_subkey_from_password(ShadowsocksMethod method, std::span<const uint8_t> password,
                                     std::span<const uint8_t> salt) {
  const KeyBytes master = derive_master_key(password);
  return derive_subkey(method, master.bytes(), salt);
}

core::Result<AeadCipher, ShadowsocksError> AeadCipher::create(ShadowsocksMethod method, std::span<const uint8_t> key) {
  // OpenSSL takes the key as a bare pointer and reads the cipher's full key length from it, so a
  // shorter span would be read past its end.
  if (key.size() != key_len(method)) return core::unexpected(ShadowsocksError::other("Invalid Length"));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher and key are loaded once here. Later calls pass null for both, which keeps them and
  // saves a new key set-up for each block.
  if (ctx == nullptr || EVP_CipherInit_ex(ctx, evp_cipher(method), nullptr, key.data(), nullptr, 1) != 1) {
    // Freeing a null context does nothing, so both failures can share this path.
    EVP_CIPHER_CTX_free(ctx);
    return core::unexpected(ShadowsocksError::other("Invalid Length"));
  }
  return AeadCipher(method, ctx);
}

// The source is left with a null context, so its destructor frees nothing; it must not seal or
// open again.
AeadCipher::AeadCipher(AeadCipher&& other) noexcept : method_(other.method_), ctx_(std::exchange(other.ctx_, nullptr)) {}

AeadCipher& AeadCipher::operator=(AeadCipher&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    method_ = other.method_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

// Freeing the context wipes its key schedule.
AeadCipher::~AeadCipher() { EVP_CIPHER_CTX_free(ctx_); }

// Writes the ciphertext, as long as the plaintext, followed by the tag, so out needs
// plaintext.size() + TAG_LEN bytes.
core::Result<void, ShadowsocksError> AeadCipher::seal_to(const Nonce& nonce, std::span<const uint8_t> plaintext,
                                                         uint8_t* out) {
  int len = 0;
  int final_len = 0;
  // The order matters: the nonce starts a new message, and the tag can be fetched only after the
  // final step has completed it.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
      EVP_CipherUpdate(ctx_, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_CipherFinal_ex(ctx_, out + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_LEN), out + plaintext.size()) != 1) {
    return core::unexpected(seal_error());
  }
  return {};
}

// Encrypts over the plaintext and puts the tag in a separate buffer. Input and output may be the
// same memory because these ciphers keep the length and work as a keystream.
core::Result<void, ShadowsocksError> AeadCipher::seal_in_place(const Nonce& nonce, std::span<uint8_t> data,
                                                               std::span<uint8_t> tag) {
  int len = 0;
  int final_len = 0;
  if (tag.size() < TAG_LEN || EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
      EVP_CipherUpdate(ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx_, data.data() + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_LEN), tag.data()) != 1) {
    return core::unexpected(seal_error());
  }
  return {};
}

core::Result<std::span<uint8_t>, ShadowsocksError> AeadCipher::open_in_place(const Nonce& nonce,
                                                                            std::span<uint8_t> sealed) {
  // The returned span is the front of the caller's own buffer, TAG_LEN bytes shorter, so it lives
  // no longer than that buffer.
  return open_to(nonce, sealed, sealed.data());
}

core::Result<std::span<uint8_t>, ShadowsocksError> AeadCipher::open_to(const Nonce& nonce,
                                                                      std::span<const uint8_t> sealed, uint8_t* out) {
  // Without this check the subtraction below would wrap for a block shorter than a tag. A block of
  // exactly TAG_LEN bytes is a valid empty message.
  if (sealed.size() < TAG_LEN) return core::unexpected(open_error());
  const std::size_t body = sealed.size() - TAG_LEN;
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  auto* tag = const_cast<uint8_t*>(sealed.data() + body);
  int len = 0;
  int final_len = 0;
  // The expected tag must be set before the final step, which is where it is compared. Decrypted
  // bytes reach out before that, so the caller may use them only when this returns success.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 0) != 1 ||
      EVP_CipherUpdate(ctx_, out, &len, sealed.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_LEN), tag) != 1 ||
      EVP_CipherFinal_ex(ctx_, out + len, &final_len) != 1) {
    return core::unexpected(open_error());
  }
  return std::span(out, body);
}

core::Result<std::vector<uint8_t>, ShadowsocksError> AeadCipher::encrypt(const Nonce& nonce,
                                                                         std::span<const uint8_t> plaintext) {
  std::vector<uint8_t> out(plaintext.size() + TAG_LEN);
  auto sealed = seal_to(nonce, plaintext, out.data());
  if (!sealed) return core::unexpected(std::move(sealed).error());
  return out;
}

core::Result<std::vector<uint8_t>, ShadowsocksError> AeadCipher::decrypt(const Nonce& nonce,
                                                                         std::span<const uint8_t> sealed) {
  if (sealed.size() < TAG_LEN) return core::unexpected(open_error());
  // Opening works in place, so the read-only input is copied first and the copy is then cut down
  // to the plaintext.
  std::vector<uint8_t> buffer(sealed.begin(), sealed.end());
  auto opened = open_in_place(nonce, buffer);
  if (!opened) return core::unexpected(std::move(opened).error());
  buffer.resize(opened->size());
  return buffer;
}

core::Result<std::vector<uint8_t>, ShadowsocksError> seal_aead_block(ShadowsocksMethod method,
                                                                     std::span<const uint8_t> key, const Nonce& nonce,
                                                                     std::span<const uint8_t> plaintext) {
  // The cipher lives for this one call, so each call pays for a key set-up; a caller with many
  // blocks under one key should hold an AeadCipher instead.
  auto cipher = AeadCipher::create(method, key);
  if (!cipher) return core::unexpected(std::move(cipher).error());
  return cipher->encrypt(nonce, plaintext);
}

core::Result<std::vector<uint8_t>, ShadowsocksError> aead_open_with_key(ShadowsocksMethod method,
                                                                        std::span<const uint8_t> key,
                                                                        const Nonce& nonce,
                                                                        std::span<const uint8_t> sealed) {
  auto cipher = AeadCipher::create(method, key);
  if (!cipher) return core::unexpected(std::move(cipher).error());
  return cipher->decrypt(nonce, sealed);
}

// Appends one chunk: the sealed two-byte length, then the sealed payload. The caller must advance
// its nonce by two afterwards, and must keep the payload within MAX_CHUNK_PAYLOAD, which is not
// checked here.
core::Result<void, ShadowsocksError> append_chunk(AeadCipher& cipher, const Nonce& nonce,
                                                  std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  Nonce next = nonce;
  // The second nonce is worked out before anything is written, so running out of nonces leaves out
  // untouched.
  if (!increment_nonce(next)) return core::unexpected(ShadowsocksError::other("nonce increment overflow"));
  const std::size_t at = out.size();
  // Growing out may move its memory, so payload must not point into it.
  out.resize(at + CHUNK_OVERHEAD + payload.size());
  // Big-endian, as the accepting side reads it: 300 bytes become 0x01 0x2C.
  const std::array<uint8_t, 2> length = {static_cast<uint8_t>(payload.size() >> 8),
                                         static_cast<uint8_t>(payload.size() & 0xFF)};
  auto sealed = cipher.seal_to(nonce, length, out.data() + at);
  if (sealed) sealed = cipher.seal_to(next, payload, out.data() + at + LENGTH_BLOCK_LEN);
  if (!sealed) {
    // Takes back both blocks, even if only the second failed, so out never ends in half a chunk.
    out.resize(at);
    return core::unexpected(std::move(sealed).error());
  }
  return {};
}

core::Result<std::vector<uint8_t>, ShadowsocksError> seal_chunk_with_cipher(AeadCipher& cipher, const Nonce& nonce,
                                                                            std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  // Reserving the full size lets the append grow the vector without a second allocation.
  out.reserve(CHUNK_OVERHEAD + payload.size());
  auto sealed = append_chunk(cipher, nonce, payload, out);
  if (!sealed) return core::unexpected(std::move(sealed).error());
  return out;
}

core::Result<std::vector<uint8_t>, ShadowsocksError> seal_aead_chunk(ShadowsocksMethod method,
                                                                     std::span<const uint8_t> key, const Nonce& nonce,
                                                                     std::span<const uint8_t> payload) {
  // The length is checked before a cipher is created, so an oversized payload is refused rather
  // than split into several chunks.
  if (payload.size() > MAX_CHUNK_PAYLOAD) {
    return core::unexpected(ShadowsocksError::other(fmt::format(
        "payload too large for standard AEAD chunk: {} bytes (max {})", payload.size(), MAX_CHUNK_PAYLOAD)));
  }
  auto cipher = AeadCipher::create(method, key);
  if (!cipher) return core::unexpected(std::move(cipher).error());
  return seal_chunk_with_cipher(*cipher, nonce, payload);
}

}  // namespace oxbrow::protocol::shadowsocks
