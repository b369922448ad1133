#include <gtest/gtest.h>

#include "vexo/tier.hpp"

namespace oxbrow::vexo {
namespace {

using T = CompatTier;
using Warnings = std::vector<TranslationWarning>;
using Features = std::vector<UnsupportedFeature>;

TEST(CompatTierNames, NamesAndLookupBothWays) {
  const std::vector<std::pair<T, std::string_view>> tiers = {{T::DropIn, "drop_in"},
                                                             {T::CompatibleWithWarning, "compatible_with_warning"},
                                                             {T::NativeEquivalent, "native_equivalent"},
                                                             {T::IntentionalNonParity, "intentional_non_parity"},
                                                             {T::Unsupported, "unsupported"}};
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(tiers[i].first), i);
    EXPECT_EQ(tier_name(tiers[i].first), tiers[i].second);
    EXPECT_EQ(tier_from_name(tiers[i].second), tiers[i].first);
  }
  EXPECT_EQ(tier_from_name("Drop_in"), T::Unsupported);
  EXPECT_EQ(tier_from_name(""), T::Unsupported);
}

TEST(NoteTier, ByCategory) {
  for (const char* c : {"log-file", "scheduler", "debug-mode", "direct-mode", "pac-serving", "verbose-mode",
                        "system-proxy", "auth-timeout", "rulefile-read", "config-schema", "ul-no-listener",
                        "rulefile-parse", "rulefile-partial", "credential-in-toml", "reverse-proxy-warning",
                        "socks5_udp_framing_divergence"}) {
    EXPECT_EQ(note_tier(c), T::CompatibleWithWarning) << c;
  }
  for (const char* c : {"test-mode", "reuse-port", "alive-check", "ssl-no-listener", "trojan-auto-tls",
                        "get-static-content"}) {
    EXPECT_EQ(note_tier(c), T::NativeEquivalent) << c;
  }
  for (const char* c : {"unknown-flag", "chain-unsupported-hop", "chain-backward-composition", "general", "",
                        "Log-file", "daemon"}) {
    EXPECT_EQ(note_tier(c), T::Unsupported) << c;
  }
}

TEST(FeatureTier, FromTheCatalogue) {
  EXPECT_EQ(feature_tier("daemon"), T::Unsupported);
  EXPECT_EQ(feature_tier("ssh-upstream"), T::IntentionalNonParity);
  EXPECT_EQ(feature_tier("ssr-listener"), T::IntentionalNonParity);
  EXPECT_EQ(feature_tier("system-proxy"), T::CompatibleWithWarning);
  EXPECT_EQ(feature_tier("not-a-feature"), T::Unsupported);
}

TEST(AggregateTier, FirstMatchingRuleDecides) {
  struct Case {
    const char* name;
    Warnings warnings;
    Features features;
    T tier;
  };
  const std::vector<Case> cases = {
      {"no notes", {}, {}, T::DropIn},
      {"unknown flag", {{"m", "unknown-flag"}}, {}, T::Unsupported},
      {"unlisted category", {{"m", "whatever"}}, {}, T::Unsupported},
      {"warning beats native", {{"m", "reuse-port"}, {"m", "log-file"}}, {}, T::CompatibleWithWarning},
      {"native alone", {{"m", "reuse-port"}}, {}, T::NativeEquivalent},
      {"non-parity feature", {}, {{"m", "ssh-upstream"}}, T::IntentionalNonParity},
      {"non-parity and unknown flag", {{"m", "unknown-flag"}}, {{"m", "ssh-upstream"}}, T::Unsupported},
      {"non-parity over warnings", {{"m", "log-file"}}, {{"m", "ssh-upstream"}}, T::IntentionalNonParity},
      {"unsupported feature", {{"m", "log-file"}}, {{"m", "daemon"}}, T::Unsupported},
      // Features whose catalogue tier is a warning tier take part in no rule.
      {"warning-tier feature alone", {}, {{"m", "system-proxy"}, {"m", "auth-timeout"}}, T::DropIn},
      {"warning-tier feature and native", {{"m", "test-mode"}}, {{"m", "system-proxy"}}, T::NativeEquivalent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aggregate_tier(c.warnings, c.features), c.tier);
  }
}

}  // namespace
}  // namespace oxbrow::vexo
