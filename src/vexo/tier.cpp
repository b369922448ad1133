/*
 * Sorts translation notes into compatibility tiers and folds a whole translation into one. A
 * warning is looked up by category in two tables, while a feature takes the tier text of its
 * catalogue entry through tier_from_name. aggregate_tier puts both lookups to use, asking for one
 * tier after another from the worst down and returning at the first hit. No state is kept between
 * calls.
 */
#include "vexo/tier.hpp"

#include <algorithm>
#include <array>

#include "vexo/diagnostics.hpp"
#include "vexo/names.hpp"

namespace oxbrow::vexo {
namespace {

// Indexed by the enumerator's value, so the order must follow CompatTier: NativeEquivalent is 2
// and reads "native_equivalent". Moving an entry here alone would mislabel tiers in both
// directions.
constexpr std::array<std::string_view, 5> kTierNames = {"drop_in", "compatible_with_warning", "native_equivalent",
                                                        "intentional_non_parity", "unsupported"};

// A category in neither this table nor the next makes the whole translation Unsupported, so a new
// warning category needs an entry in one of them.
constexpr std::array<std::string_view, 16> kWithWarningCategories = {
    "log-file",       "scheduler",        "debug-mode",         "direct-mode",           "pac-serving",
    "verbose-mode",   "system-proxy",     "auth-timeout",       "rulefile-read",         "config-schema",
    "ul-no-listener", "rulefile-parse",   "rulefile-partial",   "credential-in-toml",    "reverse-proxy-warning",
    "socks5_udp_framing_divergence",
};

constexpr std::array<std::string_view, 6> kNativeEquivalentCategories = {
    "test-mode", "reuse-port", "alive-check", "ssl-no-listener", "trojan-auto-tls", "get-static-content",
};

bool any_warning(const std::vector<TranslationWarning>& warnings, CompatTier tier) {
  return std::any_of(warnings.begin(), warnings.end(),
                     [&](const TranslationWarning& w) { return note_tier(w.category) == tier; });
}

bool any_feature(const std::vector<UnsupportedFeature>& unsupported, CompatTier tier) {
  return std::any_of(unsupported.begin(), unsupported.end(),
                     [&](const UnsupportedFeature& f) { return feature_tier(f.feature) == tier; });
}

}  // namespace

// There is no range check, so the argument must be one of the five enumerators.
std::string_view tier_name(CompatTier tier) noexcept { return kTierNames[static_cast<std::size_t>(tier)]; }

CompatTier tier_from_name(std::string_view name) noexcept {
  const auto* found = std::find(kTierNames.begin(), kTierNames.end(), name);
  return found == kTierNames.end() ? CompatTier::Unsupported : static_cast<CompatTier>(found - kTierNames.begin());
}

CompatTier note_tier(std::string_view category) noexcept {
  if (is_listed(kWithWarningCategories, category)) return CompatTier::CompatibleWithWarning;
  if (is_listed(kNativeEquivalentCategories, category)) return CompatTier::NativeEquivalent;
  return CompatTier::Unsupported;
}

CompatTier feature_tier(std::string_view feature_id) noexcept {
  return tier_from_name(feature_catalogue_entry(feature_id).tier);
}

CompatTier aggregate_tier(const std::vector<TranslationWarning>& warnings,
                          const std::vector<UnsupportedFeature>& unsupported) noexcept {
  // The severity order is spelled out by this list and the one below, because the enumerators'
  // values do not give it.
  for (const auto tier : {CompatTier::Unsupported, CompatTier::IntentionalNonParity}) {
    if (any_feature(unsupported, tier) || any_warning(warnings, tier)) return tier;
  }
  for (const auto tier : {CompatTier::CompatibleWithWarning, CompatTier::NativeEquivalent}) {
    // A "log-file" and a "test-mode" warning together give CompatibleWithWarning, since that tier
    // is asked for first.
    if (any_warning(warnings, tier)) return tier;
  }
  return CompatTier::DropIn;
}

}  // namespace oxbrow::vexo
