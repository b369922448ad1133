#include "config/reader/toml_read_error.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/utf8.h>

#include "core/encoding.hpp"

namespace oxbrow::config {
namespace {

constexpr std::string_view kSecretKeys[] = {"password", "bearer_token", "auth_password"};

bool is_secret_key(std::string_view key) {
  return std::find(std::begin(kSecretKeys), std::end(kSecretKeys), key) != std::end(kSecretKeys);
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_scheme_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '.' || c == '-';
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

struct StringToken {
  std::size_t content_begin;
  std::size_t content_end;
  std::size_t end;  // one past the closing delimiter, or the end of the line
};

// A string literal starting at `i` (a quote), as far as this line holds it.
StringToken scan_string(std::string_view s, std::size_t i) {
  const char quote = s[i];
  const bool triple = s.substr(i, 3) == std::string(3, quote);
  const std::size_t delim = triple ? 3 : 1;
  const std::string closing(delim, quote);
  std::size_t j = i + delim;
  while (j < s.size()) {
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

// Marks the string values that follow `password =` and its kin, in plain or inline tables.
void mark_secret_values(std::string_view s, std::vector<bool>& mark) {
  std::string_view last_key;
  bool expect_value = false;
  bool secret_value = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '#') return;
    if (c == '=') {
      expect_value = true;
      secret_value = is_secret_key(last_key);
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      const StringToken t = scan_string(s, i);
      const std::size_t next = skip_blanks(s, t.end);
      const bool is_key = !expect_value && next < s.size() && (s[next] == '=' || s[next] == '.');
      if (is_key) {
        last_key = s.substr(t.content_begin, t.content_end - t.content_begin);
      } else if (expect_value && secret_value) {
        std::fill(mark.begin() + t.content_begin, mark.begin() + t.content_end, true);
      }
      if (!is_key) expect_value = secret_value = false;
      i = t.end;
      continue;
    }
    if (is_bare_key_char(c)) {
      std::size_t j = i;
      while (j < s.size() && is_bare_key_char(s[j])) ++j;
      const std::size_t next = skip_blanks(s, j);
      if (!expect_value && next < s.size() && (s[next] == '=' || s[next] == '.')) {
        last_key = s.substr(i, j - i);
      } else {
        expect_value = secret_value = false;
      }
      i = j;
      continue;
    }
    if (c != '.') expect_value = secret_value = false;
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

std::string mask_line(std::string_view line, std::vector<bool> mark) {
  mark_secret_values(line, mark);
  mark_uri_credentials(line, mark);
  std::string out;
  out.reserve(line.size());
  append_line(out, line, mark);
  return out;
}

void collect_secret_spans(const toml::Value& value, std::vector<toml::Span>& spans) {
  if (value.is_table_like()) {
    for (const toml::Entry& e : value.as_table().entries()) {
      if (e.value.kind() == toml::Kind::string && is_secret_key(e.key) && e.value.span()) {
        spans.push_back(*e.value.span());
      }
      collect_secret_spans(e.value, spans);
    }
  } else if (value.is_array_like()) {
    for (const toml::Value& element : value.as_array()) collect_secret_spans(element, spans);
  }
}

// Marks the characters of the secret strings that reach into [line_begin, line_begin + size),
// leaving their quotes.
std::vector<bool> mark_secret_spans(std::string_view text, std::size_t line_begin, std::size_t size,
                                    const std::vector<toml::Span>& spans) {
  std::vector<bool> mark(size, false);
  for (const toml::Span& s : spans) {
    const std::size_t delim =
        text.substr(s.start, 3) == "\"\"\"" || text.substr(s.start, 3) == "'''" ? 3 : 1;
    if (s.size() < 2 * delim) continue;
    const std::size_t begin = std::max(s.start + delim, line_begin);
    const std::size_t end = std::min(s.end - delim, line_begin + size);
    for (std::size_t i = begin; i < end; ++i) mark[i - line_begin] = true;
  }
  return mark;
}

}  // namespace

std::string mask_secrets_in_line(std::string_view line) {
  return mask_line(line, std::vector<bool>(line.size(), false));
}

std::vector<toml::Span> secret_value_spans(const toml::Document& document) {
  std::vector<toml::Span> spans;
  collect_secret_spans(document.root, spans);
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
    out += line_number + " | " +
           mask_line(content, mark_secret_spans(text, line_begin, content.size(), secret_spans)) +
           "\n";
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
