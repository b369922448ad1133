/*
 * Words configuration errors for display and reads text files under a byte limit. The kind of a
 * ConfigLoadError decides which of its fields to_string uses. Both public readers go through
 * read_text_file, differ only in the limit they pass, and turn a failure into an error of kind
 * Read.
 */
#include "config/pipeline/load_error.hpp"

#include <ostream>

#include <fmt/format.h>

#include "core/whole_file.hpp"

namespace oxbrow::config {

std::string ConfigLoadError::to_string() const {
  switch (kind_) {
    case Kind::Read: return "failed to read config file: " + message_;
    case Kind::Parse: return "failed to parse TOML: " + message_;
    case Kind::Invalid: return fmt::format("configuration error at {}: {}", field_, message_);
    case Kind::UnsupportedVersion: return fmt::format("unsupported config version: {}", version_);
  }
  // Reached only by a value outside the enumeration, since each case returns.
  return {};
}

std::ostream& operator<<(std::ostream& os, const ConfigLoadError& e) { return os << e.to_string(); }

namespace {

core::Result<std::string, ConfigLoadError> read_text_file(const std::string& path, std::size_t limit,
                                                          std::string_view label) {
  auto text = core::read_whole_file(path, {.limit = limit, .utf8 = true});
  if (text) return std::move(*text);
  // Only the size message gets the label in front, so it starts with "config" or "rules"; other
  // failures keep their own text.
  if (text.error().kind() == core::WholeFileError::Kind::TooLarge) {
    return core::unexpected(ConfigLoadError::read(fmt::format("{} {}", label, text.error().to_string())));
  }
  return core::unexpected(ConfigLoadError::read(text.error().to_string()));
}

}  // namespace

core::Result<std::string, ConfigLoadError> read_limited_file(const std::string& path, std::string_view label) {
  return read_text_file(path, MAX_CONFIG_FILE_BYTES, label);
}

core::Result<std::string, ConfigLoadError> read_whole_text_file(const std::string& path, std::string_view label) {
  return read_text_file(path, core::kMaxWholeFileBytes, label);
}

}  // namespace oxbrow::config
