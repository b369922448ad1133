#pragma once
// A table of (document, message, key path, line:column) cases for the reader tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read_helpers.hpp"

namespace oxbrow::config::testing {

struct FailCase {
  std::string document;
  std::string message;
  std::string path;
  std::string where;
};

inline void expect_failures(const std::vector<FailCase>& cases) {
  for (const auto& c : cases) {
    const auto f = fail(c.document);
    EXPECT_EQ(f.message, c.message) << c.document;
    EXPECT_EQ(f.path, c.path) << c.document;
    EXPECT_EQ(f.where, c.where) << c.document;
  }
}

}  // namespace oxbrow::config::testing
