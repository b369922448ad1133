#pragma once
// Text rules shared by the HTTP/1 readers: Unicode white space, lossy UTF-8 decoding, ASCII
// case folding and the standard integer readings with their failure descriptions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace oxbrow::protocol::http {

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;
// Splits at runs of Unicode White_Space, dropping empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Every invalid UTF-8 sequence becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

bool iequals(std::string_view a, std::string_view b) noexcept;
// A CR, LF or NUL: the bytes that would split or cut a header or a name downstream.
bool has_line_break_or_nul(std::string_view text) noexcept;
std::string to_lower_ascii(std::string_view text);

// Unsigned decimal with an optional leading '+'; the error is the standard description
// ("cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type").
core::Result<uint64_t, std::string> parse_u64(std::string_view text);
core::Result<uint16_t, std::string> parse_u16(std::string_view text);
// The same, hexadecimal digits of either case.
core::Result<uint64_t, std::string> parse_u64_hex(std::string_view text);

}  // namespace oxbrow::protocol::http
