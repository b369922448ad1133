/*
 * Makes a uniquely named directory and removes its whole tree on destruction.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace oxbrow::test_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "oxbrow-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so `pattern` then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // Passing an error_code keeps a failed removal from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name, const std::string& text) const {
  const auto p = path_ / name;
  std::ofstream(p, std::ios::binary) << text;
  return p.string();
}

}  // namespace oxbrow::test_support
