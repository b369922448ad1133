/*
 * Runs the stages that turn configuration text into a CompiledConfig, each handing its result to
 * the next, and ends at the first stage that fails. load_config_str and load_config_with_warnings
 * share read_and_validate and so fail alike with a ConfigLoadError. load_config_toml goes through
 * the same stages itself, starting from read_config_file, because its plain strings leave out the
 * prefixes that ConfigLoadError puts before parse and validation texts.
 */
#include "config/pipeline/load.hpp"

#include "config/pipeline/security_review.hpp"
#include "config/pipeline/validate.hpp"
#include "config/reader/read_config.hpp"

namespace oxbrow::config {
namespace {

// The problems' displays in validation's order, joined by "; "; empty when valid.
std::string validation_text(const ConfigFile& config) {
  std::string joined;
  for (const auto& problem : validate_config(config)) {
    if (!joined.empty()) joined += "; ";
    joined += problem.to_string();
  }
  return joined;
}

// Read, version check and validation, shared by every loader.
core::Result<ConfigFile, ConfigLoadError> read_and_validate(std::string_view text) {
  auto config = parse_config_document(text);
  if (!config) return core::unexpected(std::move(config).error());
  // Tested before validation, so a document of another version gets this one error and not a list
  // of problems judged by the rules of version 1. An omitted version passes.
  if (config->version && *config->version != 1) {
    return core::unexpected(ConfigLoadError::unsupported_version(*config->version));
  }
  if (auto problems = validation_text(*config); !problems.empty()) {
    // The joined text becomes the message of one more error, so the display nests: "configuration
    // error at config: configuration error at listeners[0]: duplicate listener name: a".
    return core::unexpected(ConfigLoadError::invalid("config", problems));
  }
  return std::move(*config);
}

}  // namespace

core::Result<ConfigFile, ConfigLoadError> parse_config_document(std::string_view text) {
  auto config = read_config_file(text);
  if (!config) return core::unexpected(ConfigLoadError::parse(config.error().display()));
  return std::move(*config);
}

core::Result<CompiledConfig, ConfigLoadError> load_config_str(std::string_view text, const CompileEnv& env) {
  auto config = read_and_validate(text);
  if (!config) return core::unexpected(std::move(config).error());
  return compile_config(*config, env);
}

core::Result<std::pair<CompiledConfig, std::vector<ConfigWarning>>, ConfigLoadError> load_config_with_warnings(
    std::string_view text, const CompileEnv& env) {
  auto config = read_and_validate(text);
  if (!config) return core::unexpected(std::move(config).error());
  // Reviews the document, not the compiled model, and only once validation has passed.
  std::vector<ConfigWarning> warnings = security_review(*config);
  if (!config->version) {
    warnings.push_back({"version", "config version is omitted; add `version = 1` to make the schema contract explicit"});
  }
  auto compiled = compile_config(*config, env);
  if (!compiled) return core::unexpected(std::move(compiled).error());
  return std::pair{std::move(*compiled), std::move(warnings)};
}

core::Result<CompiledConfig, std::string> load_config_toml(std::string_view text, const CompileEnv& env) {
  auto config = read_config_file(text);
  if (!config) return core::unexpected(config.error().display());
  if (config->version && *config->version != 1) {
    return core::unexpected(ConfigLoadError::unsupported_version(*config->version).to_string());
  }
  if (auto problems = validation_text(*config); !problems.empty()) return core::unexpected(std::move(problems));
  auto compiled = compile_config(*config, env);
  if (!compiled) return core::unexpected(compiled.error().to_string());
  return std::move(*compiled);
}

}  // namespace oxbrow::config
