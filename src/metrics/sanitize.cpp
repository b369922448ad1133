#include "metrics/sanitize.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace oxbrow::metrics {

namespace {

constexpr std::size_t kKeptBytes = 125;
constexpr std::string_view kEllipsis = "...";

// Length of the UTF-8 sequence starting at text[i]; a byte that starts no valid sequence
// counts as one character of its own.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<std::uint8_t>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (i + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<std::uint8_t>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

bool is_control(std::string_view character) {
  const auto first = static_cast<std::uint8_t>(character[0]);
  if (character.size() == 1) return first <= 0x1F || first == 0x7F;
  // U+0080..U+009F are encoded as C2 80..C2 9F.
  return character.size() == 2 && first == 0xC2 &&
         static_cast<std::uint8_t>(character[1]) <= 0x9F;
}

}  // namespace

std::string sanitize_label_value(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kKeptBytes + kEllipsis.size()));
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_length(text, i);
    if (out.size() + length > kKeptBytes) {
      out += kEllipsis;
      break;
    }
    const std::string_view character = text.substr(i, length);
    if (is_control(character)) {
      out += '_';
    } else {
      out += character;
    }
    i += length;
  }
  return out;
}

}  // namespace oxbrow::metrics
