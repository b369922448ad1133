#pragma once
// The three ways a configuration text becomes the runtime model: read, version check,
// validation, security review (warnings only), compilation, always in that order.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/compile/compile.hpp"
#include "config/compiled.hpp"
#include "config/pipeline/load_error.hpp"
#include "config/records/config_file.hpp"
#include "core/result.hpp"

namespace oxbrow::config {

// The reader's failure is Parse carrying its display text.
core::Result<ConfigFile, ConfigLoadError> parse_config_document(std::string_view text);

core::Result<CompiledConfig, ConfigLoadError> load_config_str(std::string_view text, const CompileEnv& env = {});

// The security warnings, then the warning for an omitted `version`; none are returned when
// compilation fails.
core::Result<std::pair<CompiledConfig, std::vector<ConfigWarning>>, ConfigLoadError> load_config_with_warnings(
    std::string_view text, const CompileEnv& env = {});

// As load_config_str with plain error texts: the reader's text alone, the validation problems
// without the outer "configuration error at config:".
core::Result<CompiledConfig, std::string> load_config_toml(std::string_view text, const CompileEnv& env = {});

}  // namespace oxbrow::config
