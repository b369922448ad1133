#pragma once
// Table checks for the vexo parsers: each text must fail with this variant and display.

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vexo/error.hpp"

namespace oxbrow::vexo {

struct FailureCase {
  const char* text;
  CompatError::Kind kind;
  const char* display;
};

template <class Parse>
void expect_failures(Parse parse, const std::vector<FailureCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(std::string_view(c.text));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.display);
  }
}

}  // namespace oxbrow::vexo
