#pragma once
// A private temporary directory for a test's files (peer configurations, certificates), removed
// with the object.

#include <filesystem>
#include <string>

namespace oxbrow::test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // Writes `text` to `name` in the directory and returns the file's path.
  std::string file(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

}  // namespace oxbrow::test_support
