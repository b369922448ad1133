/*
 * Handles text at the byte level, without locale. Trimming and splitting rest on two probes, one
 * looking forward and one back, that measure a white-space code point in place, so their results
 * are views into the caller's text. The integer readers share one loop that takes the radix and
 * the largest value allowed. Case folding touches only A to Z and leaves other bytes as they are.
 */
#include "protocol/http/text.hpp"

#include <limits>

namespace oxbrow::protocol::http {

namespace {

// Length of the White_Space code point starting at `at`, or 0.
std::size_t space_at(std::string_view s, std::size_t at) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
  // The position must lie inside s, as b(0) is read without a check; left guards the reads of the
  // bytes after it.
  const std::size_t left = s.size() - at;
  const unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  // U+0085 and U+00A0, the white space that takes two bytes.
  if (c == 0xc2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (left < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the White_Space code point ending just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) noexcept {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    // The lengths must agree exactly. For E2 80 A8 before end, lengths 1 and 2 start on
    // continuation bytes, which begin no space, and length 3 matches.
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

std::size_t skip_spaces(std::string_view s, std::size_t at) noexcept {
  while (at < s.size()) {
    const std::size_t n = space_at(s, at);
    if (n == 0) break;
    at += n;
  }
  return at;
}

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalid = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";

core::Result<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t radix, uint64_t max) {
  if (text.empty()) return core::unexpected(std::string(kEmpty));
  // A lone "+" is an invalid digit, not an empty string, and a second sign fails as a digit in the
  // loop.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return core::unexpected(std::string(kInvalid));
  }
  uint64_t value = 0;
  for (char ch : text) {
    // Starting at radix means a character that matches no branch is out of range and fails below.
    uint64_t digit = radix;
    if (ch >= '0' && ch <= '9') digit = static_cast<uint64_t>(ch - '0');
    else if (radix == 16 && ch >= 'a' && ch <= 'f') digit = static_cast<uint64_t>(ch - 'a' + 10);
    else if (radix == 16 && ch >= 'A' && ch <= 'F') digit = static_cast<uint64_t>(ch - 'A' + 10);
    if (digit >= radix) return core::unexpected(std::string(kInvalid));
    // Checks value * radix + digit against max without overflowing. For max 65535 and value 6553,
    // digit 5 gives a bound of 6553 and passes; digit 6 gives 6552 and fails.
    if (value > (max - digit) / radix) return core::unexpected(std::string(kTooLarge));
    value = value * radix + digit;
  }
  return value;
}

}  // namespace

std::string_view trim(std::string_view text) noexcept {
  const std::size_t start = skip_spaces(text, 0);
  return trim_end(text.substr(start));
}

std::string_view trim_end(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(0, end);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t at = skip_spaces(text, 0);
  while (at < text.size()) {
    // Stepping by single bytes is enough: a continuation byte never starts a space, so a piece
    // cannot be cut inside a valid character.
    std::size_t end = at;
    while (end < text.size() && space_at(text, end) == 0) ++end;
    pieces.push_back(text.substr(at, end - at));
    at = skip_spaces(text, end);
  }
  return pieces;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t width = 0;
    // The lead byte narrows the second byte's range: E0 and F0 raise the low end to bar overlong
    // forms, ED lowers the high end to bar surrogates, and F4 does so to stay within U+10FFFF.
    // Leads that fit no branch keep width 0.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) width = 2;
    else if (c >= 0xe0 && c <= 0xef) { width = 3; if (c == 0xe0) lo = 0xa0; if (c == 0xed) hi = 0x9f; }
    else if (c >= 0xf0 && c <= 0xf4) { width = 4; if (c == 0xf0) lo = 0x90; if (c == 0xf4) hi = 0x8f; }
    // The longest valid start of a sequence is replaced as one unit.
    std::size_t good = 0;
    if (width != 0) {
      good = 1;
      if (i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) {
        good = 2;
        while (good < width && i + good < n && (s[i + good] & 0xc0) == 0x80) ++good;
      }
    }
    if (width != 0 && good == width) {
      out.append(bytes.substr(i, width));
      i += width;
    } else {
      out.append(kReplacement);
      // E2 82 41 skips two bytes for one U+FFFD and then copies the A. A byte that can start
      // nothing, such as FF, skips one, so the loop always advances.
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool has_line_break_or_nul(std::string_view text) noexcept {
  // The explicit length keeps the leading NUL in the set; read as a C string, the set would be
  // empty.
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

core::Result<uint64_t, std::string> parse_u64(std::string_view text) {
  return parse_unsigned(text, 10, std::numeric_limits<uint64_t>::max());
}

core::Result<uint16_t, std::string> parse_u16(std::string_view text) {
  // The 16-bit maximum is enforced while parsing, so 65536 is reported as too large and the cast
  // below loses nothing.
  auto v = parse_unsigned(text, 10, std::numeric_limits<uint16_t>::max());
  if (!v) return core::unexpected(std::move(v).error());
  return static_cast<uint16_t>(*v);
}

core::Result<uint64_t, std::string> parse_u64_hex(std::string_view text) {
  return parse_unsigned(text, 16, std::numeric_limits<uint64_t>::max());
}

}  // namespace oxbrow::protocol::http
