#pragma once
// A vexo upstream chain: vexo URIs joined by "__", first hop first.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "vexo/error.hpp"
#include "vexo/uri.hpp"

namespace oxbrow::vexo {

struct VexoChain {
  // The chain text exactly as passed in.
  std::string raw;
  // At least one hop; each hop's `raw` is its own hop text.
  std::vector<VexoUri> hops;

  // Each hop's redacted display, joined by "__".
  std::string redacted_display() const;
  // (index from 0, scheme) of every hop whose whole scheme is "direct", "redir" or "ssh".
  std::vector<std::pair<std::size_t, std::string>> unsupported_hops() const;
  bool operator==(const VexoChain&) const = default;
};

core::Result<VexoChain, CompatError> parse_vexo_chain(std::string_view text);

// The hop texts, cut at "__" outside square brackets and braces.
core::Result<std::vector<std::string>, CompatError> split_vexo_hops(std::string_view text);

}  // namespace oxbrow::vexo
