#pragma once
// Exact lookups in the fixed name tables of the vexo parsers.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace oxbrow::vexo {

template <std::size_t N>
bool is_listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace oxbrow::vexo
