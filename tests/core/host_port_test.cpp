#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "core/host_port.hpp"

namespace oxbrow::core {
namespace {

TEST(SplitHostPort, BracketsEndAtTheFirstCloseAndPlainHostsAtTheLastColon) {
  using F = HostPortFault;
  const struct {
    std::string_view text;
    std::string_view host;
    bool bracketed;
    std::optional<std::string_view> port;
    F fault;
  } cases[] = {
      {"example.com:443", "example.com", false, "443", F::None},
      {"example.com", "example.com", false, std::nullopt, F::None},
      {"", "", false, std::nullopt, F::None},
      {"h:", "h", false, "", F::None},
      {"::1:80", "::1", false, "80", F::ColonInHost},
      {"[::1]:80:90", "::1", true, "80:90", F::None},
      {"[::1]", "::1", true, std::nullopt, F::None},
      {"[::1]]:80", "::1", true, std::nullopt, F::NoColonAfterBracket},
      {"[::1:80", "", true, std::nullopt, F::UnclosedBracket},
      {"a]:80", "a]", false, "80", F::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto split = split_host_port(c.text);
    EXPECT_EQ(split.host, c.host);
    EXPECT_EQ(split.bracketed, c.bracketed);
    EXPECT_EQ(split.port, c.port);
    EXPECT_EQ(split.fault, c.fault);
  }
}

}  // namespace
}  // namespace oxbrow::core
