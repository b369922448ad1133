/*
 * Parses listeners and remote chains from the arguments, stopping at the first failure.
 * Unsupported hops do not stop it; they become chain notes.
 */
#include "vexo/inputs.hpp"

#include <fmt/format.h>

namespace oxbrow::vexo {
namespace {

void note_unsupported_hops(const VexoChain& chain, std::vector<UnsupportedFeature>& notes) {
  const auto hops = chain.unsupported_hops();
  if (hops.empty()) return;
  const std::string display = chain.redacted_display();
  // Positions are shown from 1, so index 0 reads "chain hop 1"; each unsupported hop gets its own
  // note.
  for (const auto& [index, scheme] : hops) {
    notes.push_back({fmt::format("chain hop {} in '{}' uses unsupported scheme '{}'", index + 1, display, scheme),
                     "chain-unsupported-hop"});
  }
}

}  // namespace

core::Result<TranslationInputs, CompatError> read_translation_inputs(const VexoArgs& args) {
  auto listeners = args.listener_uris();
  if (!listeners) return core::unexpected(std::move(listeners).error());
  auto chains = args.remote_chains();
  if (!chains) return core::unexpected(std::move(chains).error());
  TranslationInputs inputs{std::move(*listeners), std::move(*chains), {}};
  for (const auto& chain : inputs.chains) note_unsupported_hops(chain, inputs.chain_notes);
  // Checked last, so a malformed URI is reported before a missing listener. A UDP listener alone
  // is enough.
  if (inputs.listeners.empty() && args.udp_listeners.empty()) {
    return core::unexpected(CompatError::invalid_args("no local listener specified (use -l or positional args)"));
  }
  return inputs;
}

}  // namespace oxbrow::vexo
