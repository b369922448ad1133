#pragma once
// Byte encodings shared by every protocol: strict Base64, percent-encoding, UTF-8 checks,
// and the constant-time comparison used for every secret a peer presents.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxbrow::core {

// Standard alphabet (RFC 4648 section 4), always padded to a multiple of four.
std::string base64_encode(std::string_view bytes);

// Strict decoding: the padded canonical form only. Missing or extra padding, non-zero leftover
// bits, white space or any byte outside the alphabet give nullopt.
std::optional<std::string> base64_decode_strict(std::string_view text);

// Lenient percent-decoding: "%XX" with two hexadecimal digits becomes that byte; any other
// byte, a '%' without two hexadecimal digits after it included, is copied. '+' stays '+'.
std::string percent_decode(std::string_view text);

// Encodes every byte outside the RFC 3986 unreserved set as "%XX" (upper-case hexadecimal).
std::string percent_encode(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes) noexcept;

// Why bytes are not UTF-8, in the standard words: "invalid utf-8 sequence of {} bytes from
// index {}" or "incomplete utf-8 byte sequence from index {}"; nothing when they are valid.
std::optional<std::string> describe_utf8_error(std::string_view bytes);

// True when both have the same length and bytes; the time taken depends only on the length.
bool constant_time_eq(std::string_view a, std::string_view b) noexcept;

}  // namespace oxbrow::core
