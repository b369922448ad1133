#pragma once
// The entry point of configuration reading: TOML text in, the root record or the first error
// out. The error's display() is the text users see; loaders put their prefix before it.

#include <string_view>

#include "config/reader/toml_read_error.hpp"
#include "config/records/config_file.hpp"
#include "config/toml/document.hpp"
#include "core/result.hpp"

namespace oxbrow::config {

core::Result<ConfigFile, TomlReadError> read_config_file(std::string_view text);

// For a caller that has parsed `text` already.
core::Result<ConfigFile, TomlReadError> read_config_document(const toml::Document& document,
                                                             std::string_view text);

}  // namespace oxbrow::config
