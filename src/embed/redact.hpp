#pragma once
// The redacted form of a configuration text: secrets and URI credentials masked, keys sorted.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "embed/embed.hpp"

namespace oxbrow::embed {

core::Result<std::string, EmbedError> redact_toml_text(std::string_view source);

}  // namespace oxbrow::embed
