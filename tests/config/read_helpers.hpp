#pragma once
// Helpers for the reader tests: read a document and look at the error the way users see it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/reader/read_config.hpp"

namespace oxbrow::config::testing {

// What a failed read reports: the message, the key path joined by ".", and the "line:column"
// of the five-line display (empty when the display has no position).
struct Failure {
  std::string message;
  std::string path;
  std::string where;
};

inline std::string joined_path(const TomlReadError& e) {
  std::string out;
  for (const auto& k : e.key_path) out += (out.empty() ? "" : ".") + k;
  return out;
}

inline Failure fail(std::string_view document) {
  auto r = read_config_file(document);
  if (r) return {"<read without error>", "", ""};
  const TomlReadError& e = r.error();
  const std::string display = e.display();
  std::string where;
  constexpr std::string_view head = "TOML parse error at line ";
  if (display.starts_with(head)) {
    const std::string first = display.substr(head.size(), display.find('\n') - head.size());
    const auto comma = first.find(", column ");
    where = first.substr(0, comma) + ":" + first.substr(comma + 9);
  }
  return {e.message, joined_path(e), where};
}

// Reads a document that must read; the test fails with the display otherwise.
inline ConfigFile read_ok(std::string_view document) {
  auto r = read_config_file(document);
  if (!r) {
    ADD_FAILURE() << "unexpected failure for:\n" << document << "\n" << r.error().display();
    return {};
  }
  return std::move(*r);
}

}  // namespace oxbrow::config::testing
