/*
 * Looks a cipher name up in two tables: the supported AEAD methods with their key lengths, and the
 * legacy stream ciphers, which get a distinct refusal. Parsing tries the AEAD table first and
 * consults the legacy list only to choose between two errors. The other lookups index the AEAD
 * table by the enumerator's value.
 */
#include "protocol/shadowsocks/method.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <unicode/unistr.h>

namespace oxbrow::protocol::shadowsocks {

namespace {

struct MethodEntry {
  std::string_view name;
  ShadowsocksMethod method;
  std::size_t key_len;
};

// entry() uses the enumerator's value as the index, so the rows must keep the order of
// ShadowsocksMethod; a swapped row could give a wrong key and salt length.
constexpr std::array<MethodEntry, 4> kMethods = {{
    {"aes-128-gcm", ShadowsocksMethod::Aes128Gcm, 16},
    {"aes-192-gcm", ShadowsocksMethod::Aes192Gcm, 24},
    {"aes-256-gcm", ShadowsocksMethod::Aes256Gcm, 32},
    {"chacha20-ietf-poly1305", ShadowsocksMethod::ChaCha20IetfPoly1305, 32},
}};

constexpr std::array<std::string_view, 33> kLegacy = {
    "rc4",          "table",         "bf-cfb",         "rc4-md5",        "salsa20",        "des-cfb",
    "rc2-cfb",      "chacha20",      "xsalsa20",       "idea-cfb",       "seed-cfb",       "xchacha20",
    "cast5-cfb",    "aes-128-ctr",   "aes-192-ctr",    "aes-256-ctr",    "aes-128-cfb",    "aes-192-cfb",
    "aes-256-cfb",  "aes-128-ofb",   "aes-192-ofb",    "aes-256-ofb",    "aes-128-cfb1",   "aes-192-cfb1",
    "aes-256-cfb1", "aes-128-cfb8",  "aes-192-cfb8",   "aes-256-cfb8",   "chacha20-ietf",  "xchacha20-ietf",
    "camellia-128-cfb", "camellia-192-cfb", "camellia-256-cfb",
};

// Full Unicode lower-casing: a name such as "AES-128-GCM" written with other scripts' capitals
// still compares as the method's own lower-case name.
std::string unicode_lower(std::string_view name) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

const MethodEntry& entry(ShadowsocksMethod m) noexcept { return kMethods[static_cast<std::size_t>(m)]; }

}  // namespace

bool is_legacy_stream_cipher(std::string_view name) {
  std::string lowered(name);
  // Only A to Z are folded here, unlike in parse_method; the names in the legacy table are plain
  // ASCII.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string_view rest = lowered;
  // The `!` is removed before the `-py`, and each at most once: "RC4-MD5-py!" becomes "rc4-md5"
  // and matches, while "rc4!-py" becomes "rc4!" and does not.
  if (rest.ends_with('!')) rest.remove_suffix(1);
  if (rest.ends_with("-py")) rest.remove_suffix(3);
  return std::find(kLegacy.begin(), kLegacy.end(), rest) != kLegacy.end();
}

core::Result<ShadowsocksMethod, ShadowsocksError> parse_method(std::string_view name) {
  const std::string lowered = unicode_lower(name);
  for (const auto& m : kMethods) {
    if (lowered == m.name) return m.method;
  }
  if (is_legacy_stream_cipher(name)) return core::unexpected(ShadowsocksError::legacy_method(std::string(name)));
  return core::unexpected(ShadowsocksError::unsupported_method(std::string(name)));
}

std::string_view method_name(ShadowsocksMethod m) noexcept { return entry(m).name; }
std::size_t key_len(ShadowsocksMethod m) noexcept { return entry(m).key_len; }

}  // namespace oxbrow::protocol::shadowsocks
