/*
 * Turns the OXBROW_SOURCE_DIR macro, fixed at compile time, into a path.
 */
#include "support/source_tree.hpp"

namespace oxbrow::test_support {

std::filesystem::path source_dir() { return OXBROW_SOURCE_DIR; }

}  // namespace oxbrow::test_support
