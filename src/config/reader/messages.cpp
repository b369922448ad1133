/*
 * Builds the texts of reading errors and renders the offending value inside them. The error
 * builders return a TomlReadError that holds only a message; its position and document are filled
 * in later by the callers. invalid_type goes through describe_value, which masks secrets and URI
 * credentials before quote_text or format_float lays out the value. The functions share no state,
 * so they may be called in any order.
 */
#include "config/reader/messages.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace oxbrow::config::reader {
namespace {

// Characters a debug rendering writes as they are: everything but controls, formats,
// surrogates, private use, unassigned code points and separators other than the space.
bool is_printable(UChar32 c) {
  // The plain space is itself a space separator, so it must be accepted before the category
  // switch, which would reject it. Other spaces, such as the no-break space U+00A0, stay
  // unprintable.
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_unicode_escape(std::string& out, UChar32 c) {
  // The longest code point, 10ffff, gives ten characters plus the terminator, so 16 bytes are
  // enough.
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out += buf;
}

}  // namespace

// Walks the text by code point, not by byte, and copies printable ones through unchanged. Empty
// text gives just the two quotes.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past the whole sequence and sets c negative when the bytes are not well-formed
    // UTF-8. The length is passed in, so a zero byte inside the text does not end the loop.
    U8_NEXT(p, i, n, c);
    // Each continue goes on with the while loop, skipping the general handling below.
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c < 0) {
      out += "\\u{fffd}";
    } else if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
      append_unicode_escape(out, c);
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits and exponent, laid out again without an exponent.
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that round-trip, which fit easily in 64
  // bytes. 1234.5 becomes 1.2345e+03.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  // The sign is taken off first so the digit count below is right; negative zero keeps its sign
  // and gives -0.0.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars does not accept a leading plus, so it is stepped over; a minus is parsed as part of
  // the number.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  // 0.05 is 5e-02, so point is -1 and one zero goes between "0." and the digit.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// The kind stays visible even when masked, so a type error remains understandable. Arrays and
// tables never show their contents, so masking makes no difference to them.
std::string describe_value(const toml::Value& value, Shown shown) {
  const bool masked = shown == Shown::Masked;
  switch (value.kind()) {
    case toml::Kind::string:
      // A URI's user information may hold a password; messages never show it.
      return "string " + (masked ? "\"****\"" : quote_text(mask_uri_credentials(value.as_string())));
    case toml::Kind::integer:
      return "integer `" + (masked ? "****" : std::to_string(value.as_integer())) + "`";
    case toml::Kind::floating:
      return "floating point `" + (masked ? "****" : format_float(value.as_float())) + "`";
    case toml::Kind::boolean:
      if (masked) return "boolean `****`";
      return value.as_boolean() ? "boolean `true`" : "boolean `false`";
    case toml::Kind::array:
    case toml::Kind::array_of_tables:
      return "sequence";
    default:
      return "map";
  }
}

// An empty span gives "one of " with no names after it.
std::string key_list(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

// The last three members are left empty here because a message builder does not know where the
// value sits.
TomlReadError invalid_type(const toml::Value& given, std::string_view expected, Shown shown) {
  return {"invalid type: " + describe_value(given, shown) + ", expected " + std::string(expected), {}, {}, {}};
}

TomlReadError invalid_integer_value(std::int64_t given, std::string_view expected) {
  return {"invalid value: integer `" + std::to_string(given) + "`, expected " + std::string(expected),
          {}, {}, {}};
}

TomlReadError invalid_length(std::size_t count, std::string_view expected) {
  return {"invalid length " + std::to_string(count) + ", expected " + std::string(expected), {}, {}, {}};
}

// expected_keys goes in word for word, so it must already be joined text in the form key_list
// produces.
TomlReadError unknown_field(std::string_view key, std::string_view expected_keys) {
  return {"unknown field `" + std::string(key) + "`, expected " + std::string(expected_keys), {}, {}, {}};
}

TomlReadError missing_field(std::string_view key) {
  return {"missing field `" + std::string(key) + "`", {}, {}, {}};
}

TomlReadError duplicate_field(std::string_view key) {
  return {"duplicate field `" + std::string(key) + "`", {}, {}, {}};
}

}  // namespace oxbrow::config::reader
