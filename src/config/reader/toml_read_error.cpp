#include "config/reader/toml_read_error.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <unicode/utf8.h>

#include "core/encoding.hpp"

namespace oxbrow::config {
namespace {

// What the names of secrets hold, misspelt ones ("pasword", "passwd") included: a key whose name,
// in lower case and without '-' and '_', contains one of these holds a secret.
constexpr std::string_view kSecretStems[] = {"pass", "pasw", "pwd", "secret", "token", "credential", "key"};

// The tables that hold a secret. Written as anything but a table (`trojan = ['s3cret', 5]`), no
// key names the secret, so the value is masked whole.
constexpr std::string_view kSecretHolders[] = {"auth",        "basic_auth",      "trojan",
                                               "shadowsocks", "reverse_servers", "reverse_clients"};

bool is_secret_key(std::string_view key) {
  std::string name;
  name.reserve(key.size());
  for (const char c : key) {
    if (c != '-' && c != '_') name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::any_of(std::begin(kSecretStems), std::end(kSecretStems),
                     [&](std::string_view stem) { return name.find(stem) != std::string::npos; });
}

bool is_secret_holder(std::string_view key) {
  return std::find(std::begin(kSecretHolders), std::end(kSecretHolders), key) != std::end(kSecretHolders);
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_scheme_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '.' || c == '-';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// Where the line holding `i` ends, before its CR LF or LF.
std::size_t line_end(std::string_view s, std::size_t i) {
  std::size_t end = std::min(s.find('\n', i), s.size());
  if (end > i && s[end - 1] == '\r') --end;
  return end;
}

struct StringToken {
  std::size_t content_begin;
  std::size_t content_end;
  std::size_t end;  // one past the closing delimiter, or where the unclosed string stops
};

// A string literal starting at `i` (a quote); only a multi-line one runs past its line.
StringToken scan_string(std::string_view s, std::size_t i) {
  const char quote = s[i];
  const bool triple = s.substr(i, 3) == std::string(3, quote);
  const std::size_t delim = triple ? 3 : 1;
  const std::string closing(delim, quote);
  std::size_t j = i + delim;
  while (j < s.size()) {
    if (!triple && s[j] == '\n') return {i + delim, j, j};
    if (quote == '"' && s[j] == '\\') {
      j += 2;
      continue;
    }
    if (s.substr(j, delim) == closing) {
      return {i + delim, j, j + delim};
    }
    ++j;
  }
  return {i + delim, s.size(), s.size()};
}

// One past the bracket that closes the one at `i`; strings and comments inside are skipped.
std::size_t skip_bracketed(std::string_view s, std::size_t i) {
  std::size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      i = scan_string(s, i).end;
      continue;
    }
    if (c == '#') {
      i = line_end(s, i);
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return s.size();
}

// Marks the value that follows `=` at `i` and returns where it ends: the characters of a string
// inside its quotes, an array or inline table whole, and anything else up to the end of its
// line, since a malformed word has no other end that can be trusted.
std::size_t mark_value(std::string_view s, std::size_t i, std::vector<bool>& mark) {
  i = skip_blanks(s, i);
  std::size_t begin = i;
  std::size_t end = i;
  std::size_t next = i;
  if (i >= s.size()) return i;
  if (s[i] == '"' || s[i] == '\'') {
    const StringToken t = scan_string(s, i);
    begin = t.content_begin;
    end = t.content_end;
    next = t.end;
  } else if (s[i] == '[' || s[i] == '{') {
    end = next = skip_bracketed(s, i);
  } else {
    end = next = line_end(s, i);
  }
  std::fill(mark.begin() + static_cast<std::ptrdiff_t>(begin), mark.begin() + static_cast<std::ptrdiff_t>(end), true);
  return next;
}

struct KeyToken {
  std::string_view key;
  std::size_t end;
};

// A bare or quoted key part starting at `i`.
KeyToken scan_key(std::string_view s, std::size_t i) {
  if (s[i] == '"' || s[i] == '\'') {
    const StringToken t = scan_string(s, i);
    return {s.substr(t.content_begin, t.content_end - t.content_begin), t.end};
  }
  std::size_t j = i;
  while (j < s.size() && is_bare_key_char(s[j])) ++j;
  return {s.substr(i, j - i), j};
}

// Reads the table header at `i` up to the end of its line; tells whether one of its key parts
// names a secret, which makes every value of that table one.
std::size_t read_header(std::string_view s, std::size_t i, bool& secret) {
  secret = false;
  const std::size_t end = line_end(s, i);
  while (i < end && s[i] != ']') {
    if (s[i] == '"' || s[i] == '\'' || is_bare_key_char(s[i])) {
      const KeyToken k = scan_key(s, i);
      secret = secret || is_secret_key(k.key);
      i = k.end;
      continue;
    }
    ++i;
  }
  return end;
}

// Whether the value at `i` is written as a table: an inline table, or an array of them.
bool written_as_table(std::string_view s, std::size_t i) {
  i = skip_blanks(s, i);
  if (i < s.size() && s[i] == '[') {
    i = s.find_first_not_of(" \t\r\n", i + 1);
    if (i == std::string_view::npos) return false;
  }
  return i < s.size() && s[i] == '{';
}

// Marks the values that keys named like secrets hold, whatever their form: after `password =`
// and its kin, also as a part of a dotted key or a table header, in plain or inline tables; and
// the value of a table that holds a secret when it is not written as a table.
void mark_secret_values(std::string_view s, std::vector<bool>& mark) {
  bool line_start = true;
  bool secret_table = false;
  bool secret_key = false;
  bool holder_key = false;
  bool expect_value = false;
  // Brackets open in values that are not secret; a "[" inside them starts no header.
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      line_start = true;
      expect_value = secret_key = false;
      ++i;
      continue;
    }
    if (is_blank(c) || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      i = line_end(s, i);
      continue;
    }
    const bool first_on_line = std::exchange(line_start, false);
    if (first_on_line && depth == 0 && c == '[') {
      i = read_header(s, i, secret_table);
      continue;
    }
    if (c == '=') {
      if (secret_key || secret_table || (holder_key && !written_as_table(s, i + 1))) {
        i = mark_value(s, i + 1, mark);
        secret_key = holder_key = false;
        continue;
      }
      holder_key = false;
      expect_value = true;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'' || is_bare_key_char(c)) {
      const KeyToken k = scan_key(s, i);
      const std::size_t next = skip_blanks(s, k.end);
      if (!expect_value && next < s.size() && (s[next] == '=' || s[next] == '.')) {
        secret_key = secret_key || is_secret_key(k.key);
        holder_key = s[next] == '=' && is_secret_holder(k.key);
      } else {
        expect_value = secret_key = false;
      }
      i = k.end;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    if (c != '.') expect_value = secret_key = false;
    ++i;
  }
}

// Marks the user information of every `scheme://user:pass@host` in the line; a chain of hops
// joined by "__" is looked at hop by hop.
void mark_uri_credentials(std::string_view s, std::vector<bool>& mark) {
  std::size_t pos = 0;
  while ((pos = s.find("://", pos)) != std::string_view::npos) {
    const std::size_t authority = pos + 3;
    std::size_t hop_end = authority;
    while (hop_end < s.size() && s[hop_end] != ' ' && s[hop_end] != '\t' && s[hop_end] != '"' &&
           s[hop_end] != '\'') {
      ++hop_end;
    }
    const std::size_t next = s.find("://", authority);
    if (next != std::string_view::npos && next < hop_end) {
      std::size_t scheme = next;
      while (scheme > authority && is_scheme_char(s[scheme - 1])) --scheme;
      hop_end = std::min(hop_end, scheme >= authority + 2 && s.substr(scheme - 2, 2) == "__"
                                      ? scheme - 2
                                      : scheme);
    }
    const std::size_t at = s.substr(authority, hop_end - authority).rfind('@');
    if (at != std::string_view::npos) {
      std::fill(mark.begin() + authority, mark.begin() + authority + at, true);
    }
    pos = authority;
  }
}

// Appends `bytes`, each invalid UTF-8 sequence replaced by U+FFFD; a character whose first byte
// is marked is written as '*'.
void append_line(std::string& out, std::string_view bytes, const std::vector<bool>& mark) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto n = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (mark[static_cast<std::size_t>(start)]) {
      out += '*';
    } else if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
}

struct LineColumn {
  std::size_t line;    // from 0
  std::size_t column;  // from 0, in characters (bytes when the prefix is not valid UTF-8)
};

LineColumn translate_position(std::string_view text, std::size_t offset) {
  if (text.empty()) return {0, offset};
  const std::size_t safe = std::min(offset, text.size() - 1);
  const std::size_t excess = offset - safe;
  const std::size_t nl = text.substr(0, safe).rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  const std::size_t line =
      static_cast<std::size_t>(std::count(text.begin(), text.begin() + line_start, '\n'));
  const std::string_view through = text.substr(line_start, safe - line_start + 1);
  std::size_t column = safe - line_start;
  if (core::is_valid_utf8(through)) {
    column = 0;
    for (unsigned char b : through) {
      if ((b & 0xC0) != 0x80) ++column;
    }
    column -= 1;
  }
  return {line, column + excess};
}

std::string_view nth_line(std::string_view text, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return text.substr(text.size());
    start = nl + 1;
  }
  const std::size_t end = text.find('\n', start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The line with its marked characters and the user information of its URIs as '*'.
std::string mask_line(std::string_view line, std::vector<bool> mark) {
  mark_uri_credentials(line, mark);
  std::string out;
  out.reserve(line.size());
  append_line(out, line, mark);
  return out;
}

// A header-opened table's span is its header, which names keys, not secrets.
bool spans_its_content(const toml::Value& value) {
  return value.span() && value.kind() != toml::Kind::table && value.kind() != toml::Kind::array_of_tables;
}

// `held` for the value of a table that holds a secret: what in it is not a table is secret.
void collect_secret_spans(const toml::Value& value, bool secret, bool held, std::vector<toml::Span>& spans) {
  if (secret && spans_its_content(value)) {
    spans.push_back(*value.span());
  } else if (value.is_table_like()) {
    for (const toml::Entry& e : value.as_table().entries()) {
      collect_secret_spans(e.value, secret || is_secret_key(e.key), is_secret_holder(e.key), spans);
    }
  } else if (value.is_array_like()) {
    for (const toml::Value& element : value.as_array()) collect_secret_spans(element, secret, held, spans);
  } else if (held && value.span()) {
    spans.push_back(*value.span());
  }
}

// Marks the characters of the secret values, leaving the quotes of strings.
void mark_secret_spans(std::string_view text, const std::vector<toml::Span>& spans, std::vector<bool>& mark) {
  for (const toml::Span& s : spans) {
    const std::string_view opening = text.substr(std::min(s.start, text.size()), 3);
    const std::size_t delim = opening == "\"\"\"" || opening == "\'\'\'"            ? 3
                              : opening.starts_with('"') || opening.starts_with('\'') ? 1
                                                                                     : 0;
    if (s.size() < 2 * delim) continue;
    const std::size_t end = std::min(s.end - delim, text.size());
    for (std::size_t i = s.start + delim; i < end; ++i) mark[i] = true;
  }
}

}  // namespace

std::string mask_secrets_in_line(std::string_view line) {
  std::vector<bool> mark(line.size(), false);
  mark_secret_values(line, mark);
  return mask_line(line, std::move(mark));
}

std::vector<toml::Span> secret_value_spans(const toml::Document& document) {
  std::vector<toml::Span> spans;
  collect_secret_spans(document.root, false, false, spans);
  return spans;
}

std::string mask_uri_credentials(std::string_view text) {
  std::vector<bool> mark(text.size(), false);
  mark_uri_credentials(text, mark);
  std::string out;
  out.reserve(text.size());
  append_line(out, text, mark);
  return out;
}

std::string TomlReadError::display() const {
  std::string out;
  if (span && document) {
    const std::string_view text = *document;
    const LineColumn lc = translate_position(text, span->start);
    const std::string line_number = std::to_string(lc.line + 1);
    const std::string gutter(line_number.size() + 1, ' ');
    const std::string_view content = nth_line(text, lc.line);
    const auto line_begin = static_cast<std::size_t>(content.data() - text.data());
    const std::size_t room = content.size() > lc.column ? content.size() - lc.column : 0;
    const std::size_t carets = std::max<std::size_t>(1, std::min(span->size(), room));

    out += "TOML parse error at line " + line_number + ", column " + std::to_string(lc.column + 1) +
           "\n";
    out += gutter + "|\n";
    // The whole document is looked at: a secret value may begin on an earlier line.
    std::vector<bool> mark(text.size(), false);
    mark_secret_values(text, mark);
    mark_secret_spans(text, secret_spans, mark);
    const auto from = mark.begin() + static_cast<std::ptrdiff_t>(line_begin);
    out += line_number + " | " +
           mask_line(content, std::vector<bool>(from, from + static_cast<std::ptrdiff_t>(content.size()))) + "\n";
    out += gutter + "|" + std::string(lc.column + 1, ' ') + std::string(carets, '^') + "\n";
    out += message + "\n";
    return out;
  }
  out += message + "\n";
  if (!key_path.empty()) {
    out += "in `";
    for (std::size_t i = 0; i < key_path.size(); ++i) {
      if (i != 0) out += '.';
      out += key_path[i];
    }
    out += "`\n";
  }
  return out;
}

}  // namespace oxbrow::config
