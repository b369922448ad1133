// A single-pass TOML 1.0 parser. Tables are built in place; every key lookup goes through the
// tables' hash index, so the cost stays linear in the size of the text.

#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>
#include <vector>

#include "config/toml/document.hpp"

namespace oxbrow::config::toml {
namespace detail {
namespace {

// Nesting of arrays and inline tables is bounded so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 256;

// How a table came to exist; it decides which later definitions may extend it.
enum Origin : std::uint8_t {
  // Zero is also the initial value of Table::origin_, so a table whose origin is never set counts
  // as defined.
  origin_defined = 0,  // the root, a `[header]` table, an array-of-tables element
  // Can change once: a header naming the table makes it origin_defined, and a dotted key running
  // through it makes it origin_dotted.
  origin_implicit,     // named on the way to a deeper header, not defined yet
  // More dotted keys may add to it, but a header naming it is a duplicate. A deeper header may
  // still pass through it.
  origin_dotted,       // created or extended by dotted keys
  origin_inline_open,  // created by a dotted key inside the inline table being read
  // Set at the closing brace; from then on neither a dotted key nor a header can add to the table.
  origin_inline_closed,
};

// One segment of a dotted key. Lookups use the decoded text, so `"a"` and `a` are the same key,
// while the span includes the quotes and serves error positions.
struct KeyPart {
  std::string text;
  Span span;
};

// Thrown only inside the parser, to unwind out of any depth at the first error; parse() turns
// it into the returned error value.
struct Failure {
  ParseError error;
};

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Requires a character that is_hex_digit() accepts, as anything else gives a wrong number and no
// error. 'b' gives 98 - 97 + 10 = 11. Octal and binary digits take the first branch.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Control characters other than tab are refused in comments and strings.
bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Expects a valid scalar value, which unicode_escape() ensures. The value is split into six-bit
// groups: for U+20AC they are 0x2, 0x02 and 0x2C, giving the bytes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // Bounds for the second byte. Narrowing them for certain lead bytes refuses overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4). C0 and C1 can only start overlong forms,
  // so no branch accepts them.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, because b() indexes without a bounds check.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the array. February has 29 days in 2000 but 28 in 1900.
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : days[m - 1];
}

// The keys of ctx, then the first `count` parts, joined with ".".
std::string join_path(const std::vector<const std::string*>& ctx, const std::vector<KeyPart>& parts,
                      std::size_t count) {
  std::string out;
  bool first = true;
  auto add = [&](const std::string& k) {
    if (!first) out += '.';
    out += k;
    first = false;
  };
  for (const std::string* k : ctx) add(*k);
  for (std::size_t i = 0; i < count; ++i) add(parts[i].text);
  return out;
}

// The key as written, from its first part through part i.
Span key_span(const std::vector<KeyPart>& parts, std::size_t i) {
  return Span{parts.front().span.start, parts[i].span.end};
}

// number() has already checked the text and removed its underscores, so no end pointer is needed
// to find leftovers. The locale object is created on the first call and then reused.
double parse_c_double(const std::string& digits) {
  // The text is ASCII in the C notation; the host process may have set another numeric locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(digits.c_str(), nullptr, c_locale);
}

}  // namespace

// A recursive-descent parser that moves one cursor, pos_, over the text. run() looks at the start
// of each line; header() points section_ at the table that later pairs belong to; keyval() reads a
// key and its value and passes them to insert_dotted(). The first failure throws, so no partial
// document gets out. An instance parses one text once, since nothing resets the cursor.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Document run() {
    // Done up front so that the string readers can copy bytes of 0x80 and above without looking at
    // them again, and fail_here() can measure the character at the cursor.
    check_utf8();
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    Value root = Value::make_table(Kind::table, Table{}, Span{0, s_.size()});
    // Pairs before the first header go into the root. The pointer reaches inside root, so root
    // must not be moved until the loop is over.
    section_ = &root.as_table();
    while (true) {
      skip_ws();
      if (eof()) break;
      char c = peek();
      if (c == '#' || c == '\n' || c == '\r') {
        line_end();
      } else if (c == '[') {
        header(root.as_table());
        line_end();
      } else {
        keyval(*section_, false);
        line_end();
      }
    }
    return Document{std::move(root)};
  }

 private:
  [[noreturn]] void fail(std::string message, Span span) {
    throw Failure{ParseError{std::move(message), span}};
  }

  [[noreturn]] void fail_here(std::string message) {
    // The span covers one whole character: one byte for ASCII, the full sequence for others, and
    // nothing at the end of the text.
    std::size_t n = 1;
    if (eof()) {
      n = 0;
    } else if (static_cast<unsigned char>(s_[pos_]) >= 0x80) {
      n = utf8_sequence_length(s_, pos_);
    }
    fail(std::move(message), Span{pos_, pos_ + n});
  }

  bool eof() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const {
    // Gives '\0' past the end, so callers can compare without a bounds check. A NUL byte in the
    // text looks the same, so code that must know about the end asks eof().
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  bool starts_with(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }

  void check_utf8() {
    for (std::size_t i = 0; i < s_.size();) {
      if (static_cast<unsigned char>(s_[i]) < 0x80) {
        ++i;
        continue;
      }
      std::size_t n = utf8_sequence_length(s_, i);
      if (n == 0) fail("invalid UTF-8 in the document", Span{i, i + 1});
      i += n;
    }
  }

  void skip_ws() {
    while (!eof() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }

  // Consumes a line feed or CR LF at the cursor; a lone carriage return is an error.
  bool newline() {
    if (peek() == '\n') {
      ++pos_;
      return true;
    }
    if (peek() == '\r') {
      if (peek(1) != '\n') fail_here("carriage return must be followed by a line feed");
      pos_ += 2;
      return true;
    }
    return false;
  }

  void comment() {
    ++pos_;  // '#'
    while (!eof() && s_[pos_] != '\n') {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      // Leaves the line end for newline() to consume. A carriage return without a line feed falls
      // through and is refused as a control character.
      if (c == '\r' && peek(1) == '\n') return;
      if (is_forbidden_control(c)) fail_here("control character in a comment");
      ++pos_;
    }
  }

  // After a key/value pair or a header: optional whitespace and comment, then a line end.
  void line_end() {
    skip_ws();
    if (peek() == '#') comment();
    // The end of the text closes the last line too, so a final newline is not required.
    if (eof()) return;
    if (!newline()) fail_here("expected a newline or a comment after the value");
  }

  // Whitespace, newlines and comments, as allowed between array elements.
  void skip_ws_comments_newlines() {
    while (true) {
      skip_ws();
      if (peek() == '#') comment();
      if (!newline()) return;
    }
  }

  // ---- keys ----

  std::vector<KeyPart> key() {
    // Only a dot outside quotes separates parts: `a . "b.c"` gives a and b.c. The cursor ends
    // after trailing whitespace, and the caller checks for the `=` or `]` that should follow.
    std::vector<KeyPart> parts;
    while (true) {
      skip_ws();
      parts.push_back(simple_key());
      skip_ws();
      if (peek() != '.') break;
      ++pos_;
    }
    return parts;
  }

  KeyPart simple_key() {
    std::size_t start = pos_;
    char c = peek();
    KeyPart part;
    if (c == '"') {
      // Tested first because basic_string() would take the first two quotes as an empty key and
      // leave the third behind.
      if (starts_with("\"\"\"")) fail_here("a key cannot be a multi-line string");
      part.text = basic_string();
    } else if (c == '\'') {
      if (starts_with("'''")) fail_here("a key cannot be a multi-line string");
      part.text = literal_string();
    } else if (is_bare_key_char(c)) {
      while (!eof() && is_bare_key_char(s_[pos_])) ++pos_;
      part.text.assign(s_.substr(start, pos_ - start));
    } else {
      fail_here("expected a key");
    }
    part.span = Span{start, pos_};
    return part;
  }

  // ---- strings ----

  void check_string_char(unsigned char c) {
    if (is_forbidden_control(c)) fail_here("control character in a string");
  }

  std::uint32_t unicode_escape(std::size_t digits, std::size_t escape_start) {
    // Eight hex digits just fill 32 bits, so the loop cannot overflow and the range check can wait
    // until all digits are read.
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      if (!is_hex_digit(peek())) {
        fail("invalid unicode escape: expected " + std::to_string(digits) + " hex digits",
             Span{escape_start, pos_ + (eof() ? 0 : 1)});
      }
      cp = cp * 16 + static_cast<std::uint32_t>(hex_value(peek()));
      ++pos_;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      fail("invalid unicode escape: not a Unicode scalar value", Span{escape_start, pos_});
    }
    return cp;
  }

  // The escape after a backslash (already consumed at escape_start).
  void escape(std::string& out, std::size_t escape_start) {
    char c = peek();
    ++pos_;
    switch (c) {
      case 'b': out += '\b'; return;
      case 't': out += '\t'; return;
      case 'n': out += '\n'; return;
      case 'f': out += '\f'; return;
      case 'r': out += '\r'; return;
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case 'u': append_utf8(out, unicode_escape(4, escape_start)); return;
      case 'U': append_utf8(out, unicode_escape(8, escape_start)); return;
      default: break;
    }
    // Steps back onto the refused character. At the end of the text this also undoes a step past
    // the end, and the span then covers the backslash alone.
    --pos_;
    fail("invalid escape sequence", Span{escape_start, pos_ + (eof() ? 0 : 1)});
  }

  std::string basic_string() {
    std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (eof() || peek() == '\n' || peek() == '\r') {
        fail("unterminated string", Span{start, pos_});
      }
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        // Keeps the position of the backslash, so that an error span starts there and not at the
        // character after it.
        std::size_t esc = pos_++;
        escape(out, esc);
        continue;
      }
      check_string_char(c);
      out += static_cast<char>(c);
      ++pos_;
    }
  }

  std::string literal_string() {
    std::size_t start = pos_;
    ++pos_;
    std::size_t content = pos_;
    while (true) {
      if (eof() || peek() == '\n' || peek() == '\r') {
        fail("unterminated string", Span{start, pos_});
      }
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '\'') break;
      check_string_char(c);
      ++pos_;
    }
    // Literal strings have no escapes, so the content is taken from the text in one piece.
    std::string out(s_.substr(content, pos_ - content));
    ++pos_;
    return out;
  }

  // At a run of the closing quote character inside a multi-line string: returns true (and
  // consumes the delimiter, appending up to two quotes that belong to the content) when the
  // run closes the string.
  bool multiline_close(char quote, std::string& out) {
    std::size_t n = 0;
    while (peek(n) == quote) ++n;
    // Fewer than three quotes are content and the string goes on. With four, one is appended and
    // the other three close it. Five is the limit because at most two quotes may stand before the
    // delimiter.
    if (n < 3) {
      out.append(n, quote);
      pos_ += n;
      return false;
    }
    if (n > 5) {
      fail("too many quotes at the end of a multi-line string", Span{pos_, pos_ + n});
    }
    out.append(n - 3, quote);
    pos_ += n;
    return true;
  }

  std::string multiline_string(char quote) {
    std::size_t start = pos_;
    pos_ += 3;
    newline();  // a newline right after the opening delimiter is trimmed
    std::string out;
    while (true) {
      if (eof()) fail("unterminated multi-line string", Span{start, start + 3});
      char c = s_[pos_];
      if (c == quote) {
        if (multiline_close(quote, out)) return out;
        continue;
      }
      if (c == '\n' || c == '\r') {
        // CR LF and LF both become one line feed, so the value does not depend on the document's
        // line endings. newline() refuses a lone carriage return.
        newline();
        out += '\n';
        continue;
      }
      // In the single-quoted form a backslash is an ordinary character and goes on to the code
      // below.
      if (c == '\\' && quote == '"') {
        std::size_t esc = pos_++;
        // Tried before escape() because it puts the cursor back when no line end follows, so
        // escape() still sees the character right after the backslash.
        if (!line_ending_backslash()) escape(out, esc);
        continue;
      }
      check_string_char(static_cast<unsigned char>(c));
      out += c;
      ++pos_;
    }
  }

  // A backslash followed by optional whitespace and a newline trims all whitespace and
  // newlines up to the next other character. The backslash is already consumed.
  bool line_ending_backslash() {
    std::size_t save = pos_;
    skip_ws();
    if (peek() != '\n' && peek() != '\r') {
      // Undoes the skipped whitespace. For a backslash, a space and then `x`, escape() therefore
      // meets the space and refuses it.
      pos_ = save;
      return false;
    }
    while (true) {
      skip_ws();
      if (!newline()) return true;
    }
  }

  // ---- values ----

  Value value(int depth) {
    std::size_t start = pos_;
    char c = peek();
    if (c == '"') {
      std::string s = starts_with("\"\"\"") ? multiline_string('"') : basic_string();
      return Value::make_string(std::move(s), Span{start, pos_});
    }
    if (c == '\'') {
      std::string s = starts_with("'''") ? multiline_string('\'') : literal_string();
      return Value::make_string(std::move(s), Span{start, pos_});
    }
    if (c == '[') return array(depth);
    if (c == '{') return inline_table(depth);
    // The check on the following character keeps a word such as `trueish` from being read as true
    // with text left over.
    if (starts_with("true") && !is_bare_key_char(peek(4))) {
      pos_ += 4;
      return Value::make_boolean(true, Span{start, pos_});
    }
    if (starts_with("false") && !is_bare_key_char(peek(5))) {
      pos_ += 5;
      return Value::make_boolean(false, Span{start, pos_});
    }
    // Dates and times must be tried before number(), because they start with digits too:
    // 1979-05-27 would be read as the integer 1979, and the rest would then be an error.
    if (looks_like_date()) return date_time();
    if (looks_like_time()) return date_time();
    if (is_digit(c) || c == '+' || c == '-' || starts_with("inf") || starts_with("nan")) {
      return number();
    }
    fail_here("expected a value");
  }

  // `at` counts from the cursor. Past the end peek() gives '\0', which is not a digit, so a short
  // remainder gives false.
  bool digits_at(std::size_t at, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_digit(peek(at + i))) return false;
    }
    return true;
  }

  bool looks_like_date() const { return digits_at(0, 4) && peek(4) == '-'; }
  bool looks_like_time() const { return digits_at(0, 2) && peek(2) == ':'; }

  int fixed_digits(std::size_t n, std::size_t start) {
    // All n digits are checked before the cursor moves, so the loop below can index the text
    // directly.
    if (!digits_at(0, n)) fail("invalid date or time", Span{start, pos_ + (eof() ? 0 : 1)});
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s_[pos_ + i] - '0');
    pos_ += n;
    return v;
  }

  void expect_char(char c, std::size_t start) {
    if (peek() != c) fail("invalid date or time", Span{start, pos_ + (eof() ? 0 : 1)});
    ++pos_;
  }

  void time_part(DateTime& dt, std::size_t start) {
    dt.hour = fixed_digits(2, start);
    expect_char(':', start);
    dt.minute = fixed_digits(2, start);
    expect_char(':', start);
    dt.second = fixed_digits(2, start);
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) fail("invalid date or time: expected digits after `.`", Span{start, pos_});
      // The weight of the first fraction digit in nanoseconds. For `.25` the sum is 2 * 100000000
      // + 5 * 10000000 = 250000000. Digits after the ninth are consumed but dropped, without
      // rounding.
      std::uint32_t scale = 100000000;
      while (is_digit(peek())) {
        if (dt.fraction_digits < 9) {
          dt.nanosecond += static_cast<std::uint32_t>(peek() - '0') * scale;
          scale /= 10;
          ++dt.fraction_digits;
        }
        ++pos_;
      }
    }
    // Second 60 is let through in any minute, as RFC 3339 has it for leap seconds.
    if (dt.hour > 23 || dt.minute > 59 || dt.second > 60) {
      fail("invalid time: out of range", Span{start, pos_});
    }
  }

  Value date_time() {
    std::size_t start = pos_;
    DateTime dt;
    if (looks_like_time()) {
      dt.kind = Kind::local_time;
      time_part(dt, start);
    } else {
      dt.year = fixed_digits(4, start);
      expect_char('-', start);
      dt.month = fixed_digits(2, start);
      expect_char('-', start);
      dt.day = fixed_digits(2, start);
      // The month is tested first, so that days_in_month() is never called with a month outside
      // its table.
      if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month)) {
        fail("invalid date: out of range", Span{start, pos_});
      }
      char sep = peek();
      // A space separates date and time only when two digits and a colon follow. Otherwise the
      // date ends here, as in `1979-05-27 # note`. A `T` commits to a time.
      bool has_time = sep == 'T' || sep == 't' || (sep == ' ' && digits_at(1, 2) && peek(3) == ':');
      if (!has_time) {
        dt.kind = Kind::local_date;
      } else {
        ++pos_;
        time_part(dt, start);
        dt.kind = Kind::local_date_time;
        char z = peek();
        if (z == 'Z' || z == 'z') {
          ++pos_;
          dt.kind = Kind::offset_date_time;
          dt.offset_z = true;
        } else if (z == '+' || z == '-') {
          ++pos_;
          int oh = fixed_digits(2, start);
          expect_char(':', start);
          int om = fixed_digits(2, start);
          if (oh > 23 || om > 59) fail("invalid time offset: out of range", Span{start, pos_});
          dt.kind = Kind::offset_date_time;
          // The sign applies to hours and minutes together: -07:30 gives -(7 * 60 + 30) = -450.
          dt.offset_minutes = (z == '-' ? -1 : 1) * (oh * 60 + om);
        }
      }
    }
    dt.text.assign(s_.substr(start, pos_ - start));
    return Value::make_date_time(std::move(dt), Span{start, pos_});
  }

  // Digits with single underscores between them; returns them without the underscores.
  void digit_run(std::string& out, bool (*is_valid)(char), std::size_t start) {
    // At least one digit is required, which is how `1.` and `1e` are refused. Inside the loop an
    // underscore must be followed by a digit, so `1_000` yields "1000" and `1__0` fails.
    if (!is_valid(peek())) fail("invalid number", Span{start, pos_ + (eof() ? 0 : 1)});
    while (true) {
      out += peek();
      ++pos_;
      if (peek() == '_') {
        ++pos_;
        if (!is_valid(peek())) {
          fail("invalid number: `_` must stand between two digits", Span{start, pos_});
        }
        continue;
      }
      if (!is_valid(peek())) return;
    }
  }

  Value prefixed_integer(std::size_t start) {
    char p = peek(1);
    pos_ += 2;
    int base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
    bool (*valid)(char) = p == 'x'   ? &is_hex_digit
                          : p == 'o' ? +[](char c) { return c >= '0' && c <= '7'; }
                                     : +[](char c) { return c == '0' || c == '1'; };
    std::string digits;
    digit_run(digits, valid, start);
    std::uint64_t v = 0;
    for (char c : digits) {
      std::uint64_t d = static_cast<std::uint64_t>(hex_value(c));
      // Tests before multiplying, so v never wraps: v * base + d fits exactly when v is at most
      // (max - d) / base. 0x7FFFFFFFFFFFFFFF passes, and 0x8000000000000000 fails at its last
      // digit.
      if (v > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - d) /
                  static_cast<std::uint64_t>(base)) {
        fail("integer out of range", Span{start, pos_});
      }
      v = v * static_cast<std::uint64_t>(base) + d;
    }
    return Value::make_integer(static_cast<std::int64_t>(v), Span{start, pos_});
  }

  Value number() {
    std::size_t start = pos_;
    char c = peek();
    // Checked before a sign is skipped, so prefixed forms take none. `+0x1F` is read as 0, and the
    // caller then refuses the remaining `x1F`.
    if (c == '0' && (peek(1) == 'x' || peek(1) == 'o' || peek(1) == 'b')) {
      return prefixed_integer(start);
    }
    bool negative = c == '-';
    std::size_t sign = (c == '+' || c == '-') ? 1 : 0;
    if (starts_with("inf") || starts_with("nan") ||
        (sign && (s_.substr(pos_ + 1, 3) == "inf" || s_.substr(pos_ + 1, 3) == "nan"))) {
      bool nan = peek(sign) == 'n';
      pos_ += sign + 3;
      double v = nan ? std::numeric_limits<double>::quiet_NaN()
                     : std::numeric_limits<double>::infinity();
      return Value::make_float(negative ? -v : v, Span{start, pos_});
    }
    pos_ += sign;
    // A plus sign is dropped, while a minus is kept for decimal_integer() and parse_c_double() to
    // act on.
    std::string text(negative ? "-" : "");
    std::size_t int_start = pos_;
    digit_run(text, &is_digit, start);
    // Looks at the whole integer part, underscores included, so `007` and `0_7` both fail while
    // `0` and `0.5` pass. Exponents are not tested, so `1e05` is accepted.
    if (s_[int_start] == '0' && pos_ - int_start > 1) {
      fail("invalid number: leading zeros are not allowed", Span{start, pos_});
    }
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      text += '.';
      ++pos_;
      digit_run(text, &is_digit, start);
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      text += 'e';
      ++pos_;
      if (peek() == '+' || peek() == '-') {
        text += peek();
        ++pos_;
      }
      digit_run(text, &is_digit, start);
    }
    Span span{start, pos_};
    if (is_float) return Value::make_float(parse_c_double(text), span);
    return Value::make_integer(decimal_integer(text, span), span);
  }

  std::int64_t decimal_integer(const std::string& text, Span span) {
    bool negative = text[0] == '-';
    // The negative range reaches one further than the positive one, so the limit for a negative
    // number is 9223372036854775808.
    std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
                          (negative ? 1 : 0);
    std::uint64_t v = 0;
    for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i) {
      std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
      if (v > (limit - d) / 10) fail("integer out of range", span);
      v = v * 10 + d;
    }
    // The largest magnitude does not fit in int64, so one is taken off before negating and again
    // after: 9223372036854775808 becomes -9223372036854775807 - 1. Zero is handled apart because v
    // - 1 would wrap.
    if (negative) return v == 0 ? 0 : -static_cast<std::int64_t>(v - 1) - 1;
    return static_cast<std::int64_t>(v);
  }

  void enter(int depth, std::size_t start) {
    // depth is the number of arrays and inline tables already open around this one, so 256 levels
    // are accepted and the next is refused.
    if (depth >= kMaxDepth) fail("arrays and inline tables nested too deeply", Span{start, start + 1});
  }

  Value array(int depth) {
    std::size_t start = pos_;
    enter(depth, start);
    ++pos_;
    Array elements;
    while (true) {
      skip_ws_comments_newlines();
      // Testing for the bracket before each value allows both an empty array and a trailing comma.
      // `[,]` still fails, since value() finds nothing to read.
      if (peek() == ']') break;
      elements.push_back(value(depth + 1));
      skip_ws_comments_newlines();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') break;
      if (eof()) fail("unterminated array", Span{start, start + 1});
      fail_here("expected `,` or `]` in an array");
    }
    ++pos_;
    return Value::make_array(Kind::array, std::move(elements), Span{start, pos_});
  }

  Value inline_table(int depth) {
    std::size_t start = pos_;
    enter(depth, start);
    ++pos_;
    Value v = Value::make_table(Kind::inline_table);
    skip_ws();
    // Only an empty table may close here. After a comma the loop demands another key, so a
    // trailing comma is refused.
    if (peek() == '}') {
      ++pos_;
    } else {
      while (true) {
        keyval(v.as_table(), true, depth + 1);
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == '}') {
          ++pos_;
          break;
        }
        if (eof() || peek() == '\n' || peek() == '\r') {
          fail("unterminated inline table (an inline table must stay on one line)",
               Span{start, start + 1});
        }
        fail_here("expected `,` or `}` in an inline table");
      }
    }
    v.as_table().origin_ = origin_inline_closed;
    v.set_span(Span{start, pos_});
    return v;
  }

  // ---- tables ----

  [[noreturn]] void fail_duplicate(const std::vector<KeyPart>& parts, std::size_t i) {
    // Names the table that holds the repeated key. If `a.b` is set twice under `[t]`, i is 1, and
    // the message gives key b in table t.a.
    std::string path = join_path(ctx_path_, parts, i);
    std::string msg = "duplicate key `" + parts[i].text + "` in ";
    msg += path.empty() ? std::string("document root") : "table `" + path + "`";
    fail(std::move(msg), key_span(parts, i));
  }

  [[noreturn]] void fail_extend(const std::vector<KeyPart>& parts, std::size_t i, Kind kind) {
    std::string path;
    // Built from the key as given, without the path of the current section, unlike the path in
    // fail_duplicate().
    for (std::size_t k = 0; k <= i; ++k) {
      if (k) path += '.';
      path += parts[k].text;
    }
    fail("dotted key `" + path + "` attempted to extend non-table type (" +
             std::string(kind_name(kind)) + ")",
         key_span(parts, i));
  }

  void header(Table& root) {
    std::size_t start = pos_;
    bool aot = peek(1) == '[';
    pos_ += aot ? 2 : 1;
    std::vector<KeyPart> parts = key();
    if (aot ? !starts_with("]]") : peek() != ']') {
      fail_here(aot ? "expected `]]` to close the array-of-tables header"
                    : "expected `]` to close the table header");
    }
    pos_ += aot ? 2 : 1;
    Span span{start, pos_};

    // Header names count from the root, so no outer path may show up in their error messages.
    ctx_path_.clear();
    Table* t = &root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Entry* e = t->find(parts[i].text);
      if (!e) {
        Value implicit = Value::make_table(Kind::table);
        implicit.as_table().origin_ = origin_implicit;
        e = &t->insert(parts[i].text, parts[i].span, std::move(implicit));
      }
      t = descend_for_header(e, parts, i);
    }
    const KeyPart& last = parts.back();
    Entry* e = t->find(last.text);
    Table* section;
    if (aot) {
      Value element = Value::make_table(Kind::table, Table{}, span);
      if (!e) {
        Array elements;
        elements.push_back(std::move(element));
        e = &t->insert(last.text, last.span,
                       Value::make_array(Kind::array_of_tables, std::move(elements), span));
      } else if (e->value.kind() == Kind::array_of_tables) {
        // Growth may move the earlier elements, which makes old pointers to them stale, section_
        // included. section_ is set again below before anything uses it.
        e->value.as_array().push_back(std::move(element));
        // The old span can be read without a check because the array was created with its first
        // header's span.
        e->value.set_span(Span{e->value.span()->start, span.end});
      } else {
        fail_duplicate(parts, parts.size() - 1);
      }
      section = &e->value.as_array().back().as_table();
    } else {
      if (!e) {
        e = &t->insert(last.text, last.span, Value::make_table(Kind::table, Table{}, span));
      } else if (e->value.kind() == Kind::table && e->value.as_table().origin_ == origin_implicit) {
        // Lets `[a]` follow `[a.b]` once. The changed origin makes a second `[a]` a duplicate.
        e->value.as_table().origin_ = origin_defined;
        e->value.set_span(span);
      } else {
        fail_duplicate(parts, parts.size() - 1);
      }
      section = &e->value.as_table();
    }
    // Set after all insertions, as those may move tables. It stays valid until the next header,
    // because pairs only grow this table and what lies below it, not the vectors that hold it.
    section_ = section;
    section_path_.clear();
    for (KeyPart& p : parts) section_path_.push_back(std::move(p.text));
  }

  Table* descend_for_header(Entry* e, const std::vector<KeyPart>& parts, std::size_t i) {
    Value& v = e->value;
    if (v.kind() == Kind::table) return &v.as_table();
    // A header below an array of tables refers to its newest element: after two `[[a]]`, `[a.b]`
    // goes into the second. back() has something to return because such an array is created with
    // its first element.
    if (v.kind() == Kind::array_of_tables) return &v.as_array().back().as_table();
    fail_extend(parts, i, v.kind());
  }

  // A key/value pair into `table` (the current section, or the inline table being read).
  void keyval(Table& table, bool in_inline, int depth = 0) {
    std::vector<KeyPart> parts = key();
    if (peek() != '=') fail_here("expected `=` after a key");
    ++pos_;
    skip_ws();
    // An inline table keeps the path its enclosing keyval() calls have built. Elsewhere the path
    // starts again from the section, whose strings stay put until the next header.
    if (!in_inline) {
      ctx_path_.clear();
      for (const std::string& k : section_path_) ctx_path_.push_back(&k);
    }
    std::size_t ctx_size = ctx_path_.size();
    // Pushed before the value is read, so errors inside an inline table show the full path: under
    // `[s]`, `a = {x = 1, x = 2}` names table s.a. The pointers refer to the local parts, so the
    // resize below must drop them before this call returns.
    for (const KeyPart& p : parts) ctx_path_.push_back(&p.text);
    // The value is read before the key is looked up, so a syntax error in it is reported ahead of
    // a duplicate key.
    Value v = value(depth);
    ctx_path_.resize(ctx_size);
    insert_dotted(table, parts, std::move(v), in_inline);
  }

  void insert_dotted(Table& table, const std::vector<KeyPart>& parts, Value v, bool in_inline) {
    Table* t = &table;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Entry* e = t->find(parts[i].text);
      if (!e) {
        Value sub = Value::make_table(in_inline ? Kind::inline_table : Kind::table);
        sub.as_table().origin_ = in_inline ? origin_inline_open : origin_dotted;
        e = &t->insert(parts[i].text, parts[i].span, std::move(sub));
        t = &e->value.as_table();
        continue;
      }
      Value& existing = e->value;
      if (existing.is_table_like()) {
        Table& sub = existing.as_table();
        // Happens with `[a.b.c]`, then `[a]` and `b.x = 1`. From then on b belongs to dotted keys,
        // and a later `[a.b]` is a duplicate.
        if (sub.origin_ == origin_implicit) sub.origin_ = origin_dotted;
        if (sub.origin_ == origin_dotted || sub.origin_ == origin_inline_open) {
          t = &sub;
          continue;
        }
        // A table with its own header cannot be extended from elsewhere: after `[a.b]` and `[a]`,
        // the pair `b.x = 1` is reported as a duplicate b in table a.
        if (sub.origin_ == origin_defined) fail_duplicate(parts, i);
      } else if (existing.kind() == Kind::array_of_tables) {
        fail_duplicate(parts, i);
      }
      // Left for scalars, plain arrays and inline tables that are already closed.
      fail_extend(parts, i, existing.kind());
    }
    const KeyPart& last = parts.back();
    // Needed because insert() only asserts that the key is new; a repeated one would add an entry
    // that the index does not point to.
    if (t->find(last.text)) {
      fail_duplicate(parts, parts.size() - 1);
    }
    t->insert(last.text, last.span, std::move(v));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  Table* section_ = nullptr;
  std::vector<std::string> section_path_;
  // Key path of the table a key is being inserted into, for messages.
  std::vector<const std::string*> ctx_path_;
};

}  // namespace detail

// Only Failure becomes an error value; other exceptions, such as a failed allocation, pass
// through. The document holds copied strings and numeric offsets, so it does not need the text to
// outlive the call.
core::Result<Document, ParseError> parse(std::string_view text) {
  try {
    return detail::Parser(text).run();
  } catch (detail::Failure& f) {
    return core::unexpected(std::move(f.error));
  }
}

}  // namespace oxbrow::config::toml
