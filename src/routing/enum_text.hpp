#pragma once
// Enumerations written as fixed texts, one per value in value order, and read back exactly.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace oxbrow::routing::detail {

template <class E, std::size_t N>
std::optional<E> enum_from_text(const std::array<std::string_view, N>& texts, std::string_view text) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace oxbrow::routing::detail
