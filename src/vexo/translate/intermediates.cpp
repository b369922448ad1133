/*
 * Runs the translation phases in a fixed order over one BuildState. Options come first because
 * listeners use the TLS material and reuse flag set there. Routes come last because they read the
 * block patterns, route entries and finished listeners. A failing phase drops everything collected
 * so far.
 */
#include "vexo/translate/intermediates.hpp"

#include "vexo/translate/phases.hpp"

namespace oxbrow::vexo {

core::Result<Intermediates, CompatError> build_intermediates(const VexoArgs& args,
                                                             const std::vector<VexoUri>& listeners,
                                                             const std::vector<VexoChain>& chains) {
  translate::BuildState state{args, {}, {}, {}, {}, {}, {}, false, {}, {}};
  if (auto r = translate::apply_options(state, chains); !r) return core::unexpected(std::move(r).error());
  translate::translate_listeners(state, listeners, chains);
  if (auto r = translate::translate_udp_listener(state); !r) return core::unexpected(std::move(r).error());
  if (auto r = translate::translate_upstreams(state, chains); !r) return core::unexpected(std::move(r).error());
  if (auto r = translate::translate_udp_upstreams(state); !r) return core::unexpected(std::move(r).error());
  translate::build_routes(state);
  return std::move(state.out);
}

}  // namespace oxbrow::vexo
