#pragma once
// The front door of a vexo translation: a command line to native TOML and notes, or, for a
// service that starts at once, to the compiled runtime model as well.

#include <vector>

#include "config/compiled.hpp"
#include "config/pipeline/load_error.hpp"
#include "core/result.hpp"
#include "vexo/args.hpp"
#include "vexo/chain.hpp"
#include "vexo/error.hpp"
#include "vexo/uri.hpp"
#include "vexo/warnings.hpp"

namespace oxbrow::vexo {

struct CompatServicePlan {
  std::string toml;
  config::CompiledConfig compiled;
  std::vector<TranslationNote> notes;

  // In note order; "unknown" stands for a missing feature.
  std::vector<UnsupportedFeature> unsupported_features() const;
};

// Notes: the builder's, then the unsupported chain hops, then the unknown options.
core::Result<TranslationResult, CompatError> translate_args_to_native(const VexoArgs& args);

// The builder and the writer over already parsed listeners and chains; no missing-listener
// check.
core::Result<TranslationResult, CompatError> finish_translation(const VexoArgs& args, const std::vector<VexoUri>& listeners,
                                                                const std::vector<VexoChain>& chains);

// The same translation, validated and compiled. Unsupported features do not stop it; the
// caller decides whether to start.
core::Result<CompatServicePlan, CompatError> compile_vexo_service(const VexoArgs& args);

// "native compile failed: " and the load error's display.
CompatError native_compile_error(const config::ConfigLoadError& error);

}  // namespace oxbrow::vexo
