/*
 * Builds the proxy auto-configuration script by appending JavaScript source to one string. Each
 * non-empty host list becomes an array literal followed by a loop that returns DIRECT on a match;
 * a host that no loop matched reaches the final PROXY line. Host entries and the proxy text go
 * through the same escaper before they land between double quotes, so a configured value cannot
 * end its literal early.
 */
#include "admin/pac.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace oxbrow::admin {
namespace {

// The entries sorted by byte order (duplicates kept), each quoted and escaped, joined by ", ".
std::string array_literal(std::vector<std::string> entries) {
  // Sorting the by-value copy makes the script independent of the configured order: b.com, a.com
  // is written as "a.com", "b.com".
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    out += escape_js_string(entries[i]);
    out += '"';
  }
  return out;
}

void append_direct_loop(std::string& out, std::string_view array, const std::vector<std::string>& entries,
                        std::string_view condition) {
  if (entries.empty()) return;
  out += fmt::format("  var {} = [{}];\n", array, array_literal(entries));
  out += fmt::format("  for (var i = 0; i < {}.length; i++) {{\n", array);
  // The condition is pasted in as JavaScript source, unescaped, so it must be fixed text that
  // indexes the same name as `array`.
  out += fmt::format("    if ({})\n", condition);
  out += "      return \"DIRECT\";\n";
  out += "  }\n";
}

}  // namespace

std::string escape_js_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A signed char would make UTF-8 bytes from 0x80 up negative and send them into the
    // control-character branch below.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      continue;
    }
    // U+2028 and U+2029 end a line inside a script: E2 80 A8 and E2 80 A9 in UTF-8.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last == 0xA8 || last == 0xA9) {
        out += last == 0xA8 ? "\\u2028" : "\\u2029";
        // Skips two bytes; the loop's own increment skips the third.
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string render_pac_file(const config::PacSettings& settings) {
  std::string out = "function FindProxyForURL(url, host) {\n";
  out += "  if (isPlainHostName(host)) return \"DIRECT\";\n";
  append_direct_loop(out, "directHosts", settings.direct_hosts,
                     "host == directHosts[i] || shExpMatch(host, \"*.\" + directHosts[i])");
  append_direct_loop(out, "directSuffixes", settings.direct_suffixes, "shExpMatch(host, \"*.\" + directSuffixes[i])");
  out += "  return \"PROXY ";
  out += escape_js_string(settings.proxy);
  if (settings.direct_fallback) out += "; DIRECT";
  out += "\";\n}\n";
  return out;
}

}  // namespace oxbrow::admin
