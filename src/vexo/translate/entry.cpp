/*
 * Turns a vexo command line into native TOML with notes and, for a service start, into a compiled
 * configuration as well. Both paths read the listeners and chains, run the builder, and then
 * append the chain-hop notes and the unknown-option warnings. The compile path makes the TOML and
 * the config records from the same intermediates, so it does not parse its own text back. A stage
 * that fails ends the call with its error, and no partial result is returned.
 */
#include "vexo/translate/entry.hpp"

#include <utility>

#include "config/compile/compile.hpp"
#include "config/pipeline/validate.hpp"
#include "vexo/document.hpp"
#include "vexo/inputs.hpp"
#include "vexo/translate/intermediates.hpp"

namespace oxbrow::vexo {
namespace {

// Puts a copy of the notes into a temporary result to reuse its filter, so a plan and a
// translation list features by the same rule.
std::vector<UnsupportedFeature> unsupported_of(const std::vector<TranslationNote>& notes) {
  TranslationResult view;
  view.notes = notes;
  return view.unsupported_features();
}

}  // namespace

std::vector<UnsupportedFeature> CompatServicePlan::unsupported_features() const { return unsupported_of(notes); }

core::Result<TranslationResult, CompatError> finish_translation(const VexoArgs& args, const std::vector<VexoUri>& listeners,
                                                                const std::vector<VexoChain>& chains) {
  auto parts = build_intermediates(args, listeners, chains);
  if (!parts) return core::unexpected(std::move(parts).error());
  // Moves out the notes member alone; the document, static content and PAC members stay intact for
  // the render below.
  TranslationResult result = std::move(parts->notes);
  result.toml = render_native_document(*parts);
  return result;
}

core::Result<TranslationResult, CompatError> translate_args_to_native(const VexoArgs& args) {
  auto inputs = read_translation_inputs(args);
  if (!inputs) return core::unexpected(std::move(inputs).error());
  auto result = finish_translation(args, inputs->listeners, inputs->chains);
  if (!result) return result;
  result->extend_unsupported(inputs->chain_notes);
  result->extend_warnings(args.unknown_option_warnings());
  return result;
}

core::Result<CompatServicePlan, CompatError> compile_vexo_service(const VexoArgs& args) {
  auto inputs = read_translation_inputs(args);
  if (!inputs) return core::unexpected(std::move(inputs).error());
  // Calls the builder directly, not finish_translation, because the config records below still
  // need the intermediates.
  auto parts = build_intermediates(args, inputs->listeners, inputs->chains);
  if (!parts) return core::unexpected(std::move(parts).error());
  parts->notes.extend_unsupported(inputs->chain_notes);
  parts->notes.extend_warnings(args.unknown_option_warnings());
  std::string toml = render_native_document(*parts);

  const config::ConfigFile records = native_config_file(*parts);
  // All problems are joined into one message with "; " between them, and compiling starts only
  // when there are none.
  if (const auto problems = config::validate_config(records); !problems.empty()) {
    std::string joined;
    for (const auto& p : problems) {
      if (!joined.empty()) joined += "; ";
      joined += p.to_string();
    }
    return core::unexpected(CompatError::config_validation(std::move(joined)));
  }
  auto compiled = config::compile_config(records);
  if (!compiled) return core::unexpected(native_compile_error(compiled.error()));
  return CompatServicePlan{std::move(toml), std::move(*compiled), std::move(parts->notes.notes)};
}

CompatError native_compile_error(const config::ConfigLoadError& error) {
  return CompatError::config_validation("native compile failed: " + error.to_string());
}

}  // namespace oxbrow::vexo
