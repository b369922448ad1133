#pragma once
// Settings that work but expose the proxy, its admin endpoints or a tunnel control channel, and
// admin static routes that are never served.

#include <cstddef>
#include <string>
#include <vector>

#include "config/pipeline/load_error.hpp"
#include "config/records/config_file.hpp"

namespace oxbrow::config {

std::vector<ConfigWarning> security_review(const ConfigFile& config);
void review_match_expr(const MatchExprConfig& expr, const std::string& path, std::vector<ConfigWarning>& warnings,
                       std::size_t depth);

}  // namespace oxbrow::config
