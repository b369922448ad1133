/*
 * Builds a service configuration from a text or a file, keeping the compiled form, the source text
 * and the security warnings together. Files go through the same path as texts, and the kept source
 * is redacted only on request.
 */
#include "config/compiled.hpp"
#include "config/pipeline/load.hpp"
#include "config/pipeline/load_error.hpp"
#include "embed/embed.hpp"
#include "embed/internal.hpp"
#include "embed/redact.hpp"
#include "config/pipeline/security_review.hpp"

namespace oxbrow::embed {

// Parses the text separately from compilation. A parse failure gives no warnings, since callers
// compile the text first and report errors from that.
std::vector<config::ConfigWarning> security_warnings(std::string_view text) {
  auto document = config::parse_config_document(text);
  if (!document) return {};
  return config::security_review(*document);
}

core::Result<ServiceConfig, EmbedError> ServiceConfig::from_toml(std::string_view text) {
  auto compiled = config::load_config_toml(text);
  if (!compiled) return core::unexpected(EmbedError::config(compiled.error()));
  return ServiceConfig(std::make_shared<const config::CompiledConfig>(std::move(*compiled)), std::string(text),
                       security_warnings(text));
}

core::Result<ServiceConfig, EmbedError> ServiceConfig::from_file(const std::string& path) {
  auto text = config::read_whole_text_file(path, "config");
  // Only a read failure names the path; errors in the content come from from_toml without it.
  if (!text) return core::unexpected(EmbedError::config("failed to read " + path + ": " + text.error().message()));
  return from_toml(*text);
}

core::Result<std::string, EmbedError> ServiceConfig::redacted_toml() const { return redact_toml_text(source_); }

}  // namespace oxbrow::embed
