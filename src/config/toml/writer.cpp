/*
 * Turns keys, strings and scalars into TOML text, keeping no state between calls. For a string,
 * write_string first looks for what would need escaping (control characters, backslashes, runs of
 * either quote) and then picks one of four quoting forms, going back to a form with escapes when
 * raw text cannot hold the value. A key that cannot stand bare gets the same single-line quoting
 * as a string.
 */
#include "config/toml/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace oxbrow::config::toml {

namespace {

// The escapes shared by the basic forms; a multi-line string keeps its line feeds and escapes
// only every third double quote of a run, which is what would end the string.
void append_escaped(std::string& out, std::string_view s, bool multi_line) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::size_t quotes = 0;
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character below; as unsigned it is copied through.
    unsigned char c = static_cast<unsigned char>(ch);
    if (ch == '"') {
      // Five quotes in a row come out as two plain, one escaped, two plain. Up to two plain quotes
      // may stand right before the closing fence.
      if (!multi_line || quotes == 2) {
        out += "\\\"";
        quotes = 0;
      } else {
        out += ch;
        ++quotes;
      }
      continue;
    }
    quotes = 0;
    switch (ch) {
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += multi_line ? "\n" : "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::size_t longest_run(std::string_view s, char c) {
  std::size_t best = 0;
  std::size_t run = 0;
  for (char ch : s) {
    run = ch == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

bool has_control(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && ch != '\t' && ch != '\n') || c == 0x7f) return true;
  }
  return false;
}

// The opening fence is followed by a line feed, which the reader drops, when the text has one.
std::string open_fence(std::string_view s, char delimiter) {
  std::string out(3, delimiter);
  if (s.find('\n') != std::string_view::npos) out += '\n';
  return out;
}

std::string multi_line_basic(std::string_view s) {
  std::string out = open_fence(s, '"');
  append_escaped(out, s, true);
  return out + "\"\"\"";
}

// Copies the text raw, so the caller must have ruled out control characters and three apostrophes
// in a row.
std::string multi_line_literal(std::string_view s) { return open_fence(s, '\'') + std::string(s) + "\'\'\'"; }

}  // namespace

std::string quote_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  append_escaped(out, s, false);
  out += '"';
  return out;
}

std::string write_string(std::string_view s) {
  const bool line_feed = s.find('\n') != std::string_view::npos;
  if (has_control(s)) return line_feed ? multi_line_basic(s) : quote_string(s);
  const bool backslash = s.find('\\') != std::string_view::npos;
  const std::size_t doubles = longest_run(s, '"');
  const std::size_t singles = longest_run(s, '\'');
  if (!backslash && doubles == 0 && !line_feed) return quote_string(s);
  if (singles == 0 && !line_feed) return "'" + std::string(s) + "'";
  // Here the text has a line feed, or an apostrophe along with a double quote or backslash. A
  // value like it's "x" fits between triple quotes without a backslash.
  if (doubles < 3 && !backslash) return multi_line_basic(s);
  if (singles < 3) return multi_line_literal(s);
  return line_feed ? multi_line_basic(s) : quote_string(s);
}

std::string write_key(std::string_view key) {
  // An empty key or one like a.b must be quoted: bare, the dot would split it into two keys.
  bool bare = !key.empty();
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) {
      bare = false;
      break;
    }
  }
  return bare ? std::string(key) : quote_string(key);
}

std::string write_integer(std::int64_t i) { return std::to_string(i); }

std::string write_float(double d) {
  if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  std::string out(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
  // 1.0 is printed as 1 and becomes 1.0, while 1e+30 stays as it is. Infinities and NaN have to
  // return earlier, or they would gain the suffix too.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string write_boolean(bool b) { return b ? "true" : "false"; }

}  // namespace oxbrow::config::toml
