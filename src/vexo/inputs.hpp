#pragma once
// What every translation of a vexo command line reads first: the parsed listeners and
// remote chains, the notes for chain hops that cannot be carried over, and the check that
// something will listen at all.

#include <vector>

#include "core/result.hpp"
#include "vexo/args.hpp"
#include "vexo/chain.hpp"
#include "vexo/error.hpp"
#include "vexo/uri.hpp"
#include "vexo/warnings.hpp"

namespace oxbrow::vexo {

struct TranslationInputs {
  std::vector<VexoUri> listeners;
  std::vector<VexoChain> chains;
  // "chain-unsupported-hop" notes, to be appended after the builder's own notes.
  std::vector<UnsupportedFeature> chain_notes;
};

// Parses the -l values, then the -r chains (a bad chain is reported before a missing
// listener), notes every direct, redir or ssh hop, and refuses arguments with neither a
// listener nor a UDP listener.
core::Result<TranslationInputs, CompatError> read_translation_inputs(const VexoArgs& args);

}  // namespace oxbrow::vexo
