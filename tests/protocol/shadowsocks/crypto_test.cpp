/*
 * Checks the Shadowsocks building blocks from the bottom up: method names, key derivation, AEAD
 * chunks, address headers and UDP packets. Key derivation is compared with OpenSSL's own
 * functions, while the other tests use round trips, exact sizes and exact error texts. The layers
 * feed each other: a password gives the master key, the master key and a salt give the subkey, and
 * the subkey seals chunks or packets that begin with an address. Most limits are tested right at
 * the edge, so changing a size constant shows up here.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <string>

#include "core/target_addr.hpp"
#include "protocol/shadowsocks/address.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/method.hpp"
#include "protocol/shadowsocks/udp.hpp"

namespace oxbrow::protocol::shadowsocks {
namespace {

using M = ShadowsocksMethod;
// Tests that loop over this list cover three key and salt sizes, 16, 24 and 32 bytes, the last one
// with two different ciphers.
constexpr std::array<M, 4> kAll = {M::Aes128Gcm, M::Aes192Gcm, M::Aes256Gcm, M::ChaCha20IetfPoly1305};

// Copies into a vector because std::span has no equality operator for EXPECT_EQ to use.
std::vector<uint8_t> vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(ShadowsocksMethod, ParsesNamesAndRefusesLegacyCiphers) {
  // Names match without regard to case, but as a whole: the trailing "!" and the leading space
  // below are both refused, not trimmed.
  EXPECT_EQ(parse_method("AES-256-GCM").value(), M::Aes256Gcm);
  EXPECT_EQ(parse_method("chacha20-ietf-poly1305").value(), M::ChaCha20IetfPoly1305);
  EXPECT_EQ(parse_method("aes-256-gcm!").error().to_string(), "unsupported method: aes-256-gcm!");
  EXPECT_EQ(parse_method("").error().to_string(), "unsupported method: ");
  EXPECT_EQ(parse_method(" aes-128-gcm").error().kind(), ShadowsocksError::Kind::UnsupportedMethod);
  EXPECT_EQ(parse_method("rc4-md5").error().to_string(),
            "legacy stream cipher 'rc4-md5' is not supported; use an AEAD method (aes-128-gcm, aes-256-gcm, "
            "chacha20-ietf-poly1305)");
  // A legacy name is still recognised with one "!" or "-py" suffix. The error keeps the caller's
  // spelling, so "RC4-MD5" is reported in upper case.
  for (const char* legacy : {"RC4-MD5", "rc4-md5!", "rc4-md5-py", "aes-128-cfb-py!"}) {
    const auto e = parse_method(legacy).error();
    EXPECT_EQ(e.kind(), ShadowsocksError::Kind::LegacyMethodUnsupported) << legacy;
    EXPECT_EQ(e.text(), legacy);
  }
  // Only one suffix is taken off; what remains after that must be a legacy name, so doubled
  // suffixes count as plain unknown methods.
  for (const char* not_legacy : {"rc4-md5-py-py", "rc4-md5!!"}) {
    EXPECT_EQ(parse_method(not_legacy).error().kind(), ShadowsocksError::Kind::UnsupportedMethod) << not_legacy;
  }
  EXPECT_EQ(key_len(M::Aes128Gcm), 16u);
  EXPECT_EQ(salt_len(M::Aes192Gcm), 24u);
  EXPECT_EQ(key_len(M::ChaCha20IetfPoly1305), 32u);
}

// The master key is OpenSSL's BytesToKey with MD5: for a 32-byte key and a 16-byte IV that
// is the same 48 bytes.
TEST(ShadowsocksKeys, MasterKeyMatchesBytesToKey) {
  // The lengths cover no input, a short one, and one that is longer than a 64-byte MD5 block.
  for (std::string password : {std::string(), std::string("secret"), std::string(300, 'x')}) {
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 16> iv{};
    // No salt and one iteration. The call returns the key length, and a failure stops the test
    // because the arrays would hold nothing to compare.
    ASSERT_EQ(EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), nullptr, as_bytes(password).data(),
                             static_cast<int>(password.size()), 1, key.data(), iv.data()),
              32);
    // BytesToKey fills the key first and then the IV from one run of MD5 digests, so joining them
    // in this order gives three digests of 16 bytes each.
    std::vector<uint8_t> expected(key.begin(), key.end());
    expected.insert(expected.end(), iv.begin(), iv.end());
    EXPECT_EQ(vec(derive_master_key(as_bytes(password)).bytes()), expected) << password.size();
  }
}

// Computes the subkey through OpenSSL's KDF interface, as a second opinion on derive_subkey. The
// length of the output vector decides how many bytes are derived.
std::vector<uint8_t> reference_hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  std::string info = "ss-subkey";
  // The parameters hold pointers, not copies, so info and both spans must stay alive until the
  // derive call. The constructors take non-const pointers, hence the casts, and a size of 0 for
  // the digest name means its length is measured.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(len);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  // These are plain C handles with no owner object, so they are released by hand.
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(ShadowsocksKeys, SubkeyIsHkdfSha1OverTheKeyLengthOfTheMasterKey) {
  const auto master = derive_master_key(as_bytes("password"));
  for (auto m : kAll) {
    std::vector<uint8_t> salt(salt_len(m), 0x5A);
    const auto subkey = derive_subkey(m, master.bytes(), salt);
    EXPECT_EQ(subkey.size(), key_len(m));
    // Only the first key_len bytes of the 48-byte master key go in: 16 for Aes128Gcm. Feeding all
    // 48 would give a different subkey and break every peer.
    EXPECT_EQ(vec(subkey.bytes()), reference_hkdf(master.bytes().first(key_len(m)), salt, key_len(m)));
    // The shortcut from the password must agree with the two separate steps.
    EXPECT_EQ(vec(derive_subkey_from_password(m, as_bytes("password"), salt).bytes()), vec(subkey.bytes()));
  }
}

TEST(ShadowsocksAead, ChunksUseNonceAndNoncePlusOne) {
  const std::vector<uint8_t> key(16, 7);
  auto cipher = AeadCipher::create(M::Aes128Gcm, key).value();
  Nonce n{};
  // With the first byte at 0xFF, adding one has to carry into the second. This fixes the nonce as
  // little-endian: FF 00 becomes 00 01.
  n[0] = 0xFF;
  const std::vector<uint8_t> payload = {'h', 'i'};
  const auto chunk = seal_chunk_with_cipher(cipher, n, payload).value();
  // The length block is 2 + 16 bytes, the payload block 2 + 16.
  ASSERT_EQ(chunk.size(), 18u + 2 + 16);
  // Each block opens on its own with its own nonce; the first holds the length, 2, high byte
  // first.
  EXPECT_EQ(aead_open_with_key(M::Aes128Gcm, key, n, std::span(chunk).first(18)).value(),
            (std::vector<uint8_t>{0, 2}));
  Nonce next{};
  next[1] = 1;
  EXPECT_EQ(aead_open_with_key(M::Aes128Gcm, key, next, std::span(chunk).subspan(18)).value(), payload);

  // The payload block would need the nonce after the highest one. Sealing fails, because wrapping
  // to zero would reuse a nonce under the same key.
  Nonce last;
  last.fill(0xFF);
  EXPECT_EQ(seal_chunk_with_cipher(cipher, last, payload).error().to_string(), "nonce increment overflow");
}

TEST(ShadowsocksAead, SizeAndKeyChecks) {
  const std::vector<uint8_t> key(32, 1);
  // 16383 is the largest payload a chunk can hold, and one byte more is refused, not split.
  EXPECT_TRUE(seal_aead_chunk(M::Aes256Gcm, key, {}, std::vector<uint8_t>(16383)));
  EXPECT_EQ(seal_aead_chunk(M::Aes256Gcm, key, {}, std::vector<uint8_t>(16384)).error().to_string(),
            "payload too large for standard AEAD chunk: 16384 bytes (max 16383)");
  // A 32-byte key is not cut down to the 16 bytes this method takes.
  EXPECT_EQ(AeadCipher::create(M::Aes128Gcm, key).error().to_string(), "Invalid Length");
  // A short block fails exactly like a forged one.
  const auto short_block = aead_open_with_key(M::ChaCha20IetfPoly1305, key, {}, std::vector<uint8_t>(15));
  // The short input above, 15 bytes, cannot even hold a tag. This block has a full tag, and
  // flipping one bit of its ciphertext makes that tag wrong.
  auto forged = seal_aead_block(M::ChaCha20IetfPoly1305, key, {}, std::vector<uint8_t>(4)).value();
  forged[0] ^= 1;
  const auto bad_tag = aead_open_with_key(M::ChaCha20IetfPoly1305, key, {}, forged);
  EXPECT_EQ(short_block.error().to_string(), "decryption failed: aead error");
  EXPECT_EQ(bad_tag.error(), short_block.error());
}

core::TargetAddr target(std::string_view text) { return core::TargetAddr::parse(text).value(); }

TEST(ShadowsocksAddress, HeaderCodec) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Each known type is cut off in a different field. In the third row the IPv4 address is complete
  // but the port has one byte of two.
  const std::vector<Case> failures = {
      {{}, "invalid address: empty data"},
      {{1, 1, 2, 3}, "invalid address: truncated IPv4 address"},
      {{1, 1, 2, 3, 4, 0}, "invalid address: truncated port"},
      {{3}, "invalid address: truncated domain length"},
      {{3, 5, 'a'}, "invalid address: truncated domain"},
      {{4, 0, 0}, "invalid address: truncated IPv6 address"},
      {{5}, "invalid address: unknown ATYP: 0x05"},
  };
  for (const auto& c : failures) EXPECT_EQ(decode_ss_address(c.bytes).error().to_string(), c.error);

  // A zero-length domain is accepted by the decoder: type, length 0 and two port bytes make 4
  // bytes used.
  const auto empty_name = decode_ss_address(std::vector<uint8_t>{3, 0, 0, 80}).value();
  EXPECT_EQ(empty_name.used, 4u);
  EXPECT_TRUE(empty_name.target.host.is_domain());
  EXPECT_EQ(empty_name.target.host.domain_name(), "");

  const auto v6 = encode_ss_address(target("[::1]:443")).value();
  // One type byte, 16 address bytes and 2 port bytes.
  EXPECT_EQ(v6.size(), 19u);
  EXPECT_EQ(decode_ss_address(v6).value().target, target("[::1]:443"));
  // The domain length travels in one byte, so 255 is the longest name: 1 + 1 + 255 + 2 = 259
  // bytes. At 256 encoding fails instead of writing a wrapped length.
  core::TargetAddr long_name{core::TargetHost::domain(std::string(255, 'a')), 1};
  EXPECT_EQ(encode_ss_address(long_name).value().size(), 259u);
  long_name.host = core::TargetHost::domain(std::string(256, 'a'));
  EXPECT_EQ(encode_ss_address(long_name).error().to_string(), "invalid address: domain too long: 256 bytes (max 255)");
}

TEST(ShadowsocksUdp, StandardPacketRoundTripAndLimits) {
  const auto master = derive_master_key(as_bytes("pw"));
  for (auto m : kAll) {
    const std::vector<uint8_t> salt(salt_len(m), 3);
    const std::vector<uint8_t> payload = {'d', 'n', 's'};
    const auto packet = seal_udp_packet(m, master.bytes(), target("127.0.0.1:53"), payload, salt).value();
    // A standard packet is the salt followed by one sealed block with no length block: 7 address
    // bytes, 3 payload bytes and a 16-byte tag.
    EXPECT_EQ(packet.size(), salt.size() + 7 + 3 + 16);
    const auto opened = open_udp_packet(m, master.bytes(), packet).value();
    EXPECT_EQ(opened.target, target("127.0.0.1:53"));
    EXPECT_EQ(opened.payload, payload);
  }
  // The salt length has to match the method, and Aes256Gcm takes 32.
  const std::vector<uint8_t> short_salt(16, 0);
  EXPECT_EQ(seal_udp_packet(M::Aes256Gcm, master.bytes(), target("1.2.3.4:5"), {}, short_salt).error().to_string(),
            "decryption failed: salt must be 32 bytes, got 16");
  EXPECT_EQ(open_udp_packet(M::Aes128Gcm, master.bytes(), std::vector<uint8_t>(65536)).error().to_string(),
            "decryption failed: packet too large: 65536 exceeds maximum 65535");
  // A 16-byte salt and a 16-byte tag need 32 bytes, so 31 is refused on size alone.
  EXPECT_EQ(open_udp_packet(M::Aes128Gcm, master.bytes(), std::vector<uint8_t>(31)).error().to_string(),
            "decryption failed: packet too short");
  // An empty sealed plaintext opens and then has no address.
  const std::vector<uint8_t> salt(16, 9);
  // The packet is built by hand here, because the sealing function puts an address into the
  // plaintext.
  const auto subkey = derive_subkey(M::Aes128Gcm, master.bytes(), salt);
  auto empty = seal_aead_block(M::Aes128Gcm, subkey.bytes(), {}, {}).value();
  empty.insert(empty.begin(), salt.begin(), salt.end());
  EXPECT_EQ(open_udp_packet(M::Aes128Gcm, master.bytes(), empty).error().to_string(), "invalid address: empty data");
  // Both packet formats refuse the name, with wording that differs from encode_ss_address for the
  // same limit.
  core::TargetAddr long_name{core::TargetHost::domain(std::string(256, 'a')), 1};
  EXPECT_EQ(seal_udp_packet(M::Aes128Gcm, master.bytes(), long_name, {}, salt).error().to_string(),
            "invalid address: domain too long: 256 exceeds maximum 255");
  EXPECT_EQ(seal_vexo_udp_packet(M::Aes128Gcm, master.bytes(), long_name, {}, salt).error().to_string(),
            "invalid address: domain too long: 256 exceeds maximum 255");
}

TEST(ShadowsocksUdp, VexoPacketChunksAndTruncation) {
  const auto master = derive_master_key(as_bytes("pw"));
  const std::vector<uint8_t> salt(16, 1);
  // 7 header bytes and 16377 payload bytes: 16384 bytes of plaintext, two chunks.
  const std::vector<uint8_t> payload(16377, 'p');
  const auto packet = seal_vexo_udp_packet(M::Aes128Gcm, master.bytes(), target("10.0.0.1:9"), payload, salt).value();
  // Each chunk adds 18 bytes for its length block and 16 for its payload tag, so two add 68. The
  // chunks carry 16383 bytes and 1 byte.
  EXPECT_EQ(packet.size(), 16u + 16384 + 68);
  const auto opened = open_vexo_udp_packet(M::Aes128Gcm, master.bytes(), packet).value();
  EXPECT_EQ(opened.target, target("10.0.0.1:9"));
  EXPECT_EQ(opened.payload, payload);

  // One missing byte leaves the last payload block short, while its length block still opens.
  auto cut = packet;
  cut.pop_back();
  EXPECT_EQ(open_vexo_udp_packet(M::Aes128Gcm, master.bytes(), cut).error().to_string(),
            "decryption failed: data too short for vexo payload block");
  // This keeps the salt, the whole first chunk and 10 of the 18 bytes of the second length block.
  // A good first chunk must not make a truncated packet count as complete.
  cut.resize(16 + 18 + 16383 + 16 + 10);
  EXPECT_EQ(open_vexo_udp_packet(M::Aes128Gcm, master.bytes(), cut).error().to_string(),
            "decryption failed: data too short for vexo length block");
}

}  // namespace
}  // namespace oxbrow::protocol::shadowsocks
