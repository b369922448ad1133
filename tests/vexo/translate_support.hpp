#pragma once
// Running a translation from a command line in tests, and the check that what it wrote is a
// document the configuration loader accepts.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/pipeline/load.hpp"
#include "vexo/args.hpp"
#include "vexo/translate/entry.hpp"

namespace oxbrow::vexo::testing {

inline VexoArgs parse_args(const std::vector<std::string>& argv) {
  auto args = parse_vexo_args(argv);
  EXPECT_TRUE(args.has_value()) << (args ? "" : args.error().to_string());
  return args ? *args : VexoArgs{};
}

inline TranslationResult translate(const std::vector<std::string>& argv) {
  auto result = translate_args_to_native(parse_args(argv));
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
  return result ? *result : TranslationResult{};
}

inline CompatError translation_error(const std::vector<std::string>& argv) {
  auto result = translate_args_to_native(parse_args(argv));
  EXPECT_FALSE(result.has_value());
  return result ? CompatError::invalid_args("translation succeeded") : result.error();
}

inline void expect_loads(const std::string& toml) {
  auto loaded = config::load_config_toml(toml);
  EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error()) << "\n" << toml;
}

// (kind, category or feature) of every note, in order.
inline std::vector<std::string> note_keys(const TranslationResult& r) {
  std::vector<std::string> keys;
  for (const auto& n : r.notes) keys.push_back(n.kind == NoteKind::Warning ? "w:" + *n.category : "u:" + *n.feature);
  return keys;
}

}  // namespace oxbrow::vexo::testing
