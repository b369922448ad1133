#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vexo/error.hpp"

namespace oxbrow::vexo {
namespace {

TEST(CompatErrorDisplay, EachVariantShowsItsPrefixAndDetail) {
  struct Case {
    CompatError error;
    const char* display;
  };
  const std::vector<Case> cases = {
      {CompatError::unsupported_protocol("bogus"), "unsupported protocol: bogus"},
      // The message of an unsupported feature reaches the user through its diagnostic only.
      {CompatError::unsupported_feature("M", "daemon"), "unsupported feature: daemon"},
      {CompatError::invalid_uri("URI scheme has no protocol"), "invalid URI: URI scheme has no protocol"},
      {CompatError::invalid_args("x"), "invalid vexo arguments: x"},
      {CompatError::config_validation("y"), "config validation failed: y"},
      {CompatError::missing_argument("-l requires a value"), "missing required argument: -l requires a value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
  const auto feature = CompatError::unsupported_feature("M", "daemon");
  EXPECT_EQ(feature.text(), "M");
  EXPECT_EQ(feature.feature(), "daemon");
}

}  // namespace
}  // namespace oxbrow::vexo
