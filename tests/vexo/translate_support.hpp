#pragma once
// Running a translation from a command line in tests, and the check that what it wrote is a
// document the configuration loader accepts.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/pipeline/load.hpp"
#include "vexo/args.hpp"
#include "vexo/translate/entry.hpp"

namespace oxbrow::vexo::testing {

// Files for one test, removed with it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexo-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string write(const std::string& name, const std::string& content) const {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::string missing(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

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
