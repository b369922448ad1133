/*
 * Turns a password into the hexadecimal text a Trojan client sends, and checks a received text by
 * computing it again and comparing the two.
 */
#include "protocol/trojan/hash.hpp"

#include <openssl/evp.h>

#include "core/encoding.hpp"

namespace oxbrow::protocol::trojan {

std::string trojan_password_hash(std::string_view password) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(password.data(), password.size(), digest.data(), &length, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0xa7 becomes 'a' then '7'.
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0f]);
  }
  return text;
}

bool verify_trojan_password(const std::array<uint8_t, kHashLength>& received, std::string_view password) {
  const std::string expected = trojan_password_hash(password);
  // The array has no terminating zero, so its length is passed; upper-case digits do not match.
  return core::constant_time_eq(std::string_view(reinterpret_cast<const char*>(received.data()), received.size()),
                                expected);
}

}  // namespace oxbrow::protocol::trojan
