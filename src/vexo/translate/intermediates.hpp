#pragma once
// The heart of a vexo translation: every part of the native document that the command line
// describes, and the ordered notes on what did not carry over exactly. One pass, no network,
// nothing started; only --get and rule files are read.

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "vexo/args.hpp"
#include "vexo/chain.hpp"
#include "vexo/error.hpp"
#include "vexo/native.hpp"
#include "vexo/uri.hpp"
#include "vexo/warnings.hpp"

namespace oxbrow::vexo {

struct Intermediates {
  // Everything but the admin table, which assembly adds from the members below.
  NativeDocument document;
  std::vector<NativeStaticContent> static_content;
  std::optional<std::string> pac_path;
  bool pac_requested = false;
  // The notes in the order made; its TOML text stays empty.
  TranslationResult notes;
};

// `listeners` and `chains` are the parsed -l and -r values; generated identifiers carry each
// input's position in its own list, so a refused input leaves a gap.
core::Result<Intermediates, CompatError> build_intermediates(const VexoArgs& args,
                                                             const std::vector<VexoUri>& listeners,
                                                             const std::vector<VexoChain>& chains);

}  // namespace oxbrow::vexo
