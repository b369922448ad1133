#pragma once
// Pieces the facade's files share.

#include <string_view>
#include <vector>

#include "config/pipeline/load_error.hpp"

namespace oxbrow::embed {

// The security review of a text the loader accepted.
std::vector<config::ConfigWarning> security_warnings(std::string_view text);

}  // namespace oxbrow::embed
