#pragma once
// Where the project's files are, for tests that read fixtures kept beside them.

#include <filesystem>

namespace oxbrow::test_support {

// The root of the source tree the tests were built from.
std::filesystem::path source_dir();

}  // namespace oxbrow::test_support
