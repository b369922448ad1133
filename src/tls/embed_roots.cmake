# Writes the PEM bundle INPUT as a byte array into the C++ source OUTPUT.
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "root bundle ${INPUT} not found (Debian package ca-certificates)")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include <cstddef>
#include <string_view>

namespace oxbrow::tls::detail {
namespace {
const unsigned char kBundle[] = {
${bytes}
};
}  // namespace
std::string_view builtin_roots_pem() noexcept {
  return {reinterpret_cast<const char*>(kBundle), ${size}};
}
}  // namespace oxbrow::tls::detail
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
