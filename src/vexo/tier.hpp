#pragma once
// How close a translated setup comes to the vexo behaviour, per note and for a whole
// translation. The numbers identify tiers; they are not a severity order.

#include <cstdint>
#include <string_view>
#include <vector>

#include "vexo/warnings.hpp"

namespace oxbrow::vexo {

enum class CompatTier : uint8_t {
  DropIn = 0,
  CompatibleWithWarning = 1,
  NativeEquivalent = 2,
  IntentionalNonParity = 3,
  Unsupported = 4,
};

// "drop_in", "compatible_with_warning", "native_equivalent", "intentional_non_parity",
// "unsupported".
std::string_view tier_name(CompatTier tier) noexcept;
// Any name not listed above is Unsupported.
CompatTier tier_from_name(std::string_view name) noexcept;

// By warning category; an unlisted category is Unsupported.
CompatTier note_tier(std::string_view category) noexcept;
// The feature catalogue's tier of an unsupported feature.
CompatTier feature_tier(std::string_view feature_id) noexcept;
// The worst of the notes, where an unsupported feature outranks a warning of the same tier
// and only warnings decide below the non-parity tier.
CompatTier aggregate_tier(const std::vector<TranslationWarning>& warnings,
                          const std::vector<UnsupportedFeature>& unsupported) noexcept;

}  // namespace oxbrow::vexo
