#pragma once
// Semantic validation of a read document: every problem at once, each at its field path.

#include <cstddef>
#include <string>
#include <vector>

#include "config/pipeline/load_error.hpp"
#include "config/records/config_file.hpp"

namespace oxbrow::config {

// Empty when the document is valid.
std::vector<ConfigLoadError> validate_config(const ConfigFile& config);

// The depth limit of match expressions, shared by validation, review and compilation.
inline constexpr std::size_t kMaxMatchDepth = 10;

void validate_match_expr(const MatchExprConfig& expr, const std::string& path,
                         std::vector<ConfigLoadError>& problems, std::size_t depth);
void validate_udp_routes(const ConfigFile& config, std::vector<ConfigLoadError>& problems);
bool expr_could_match_udp(const MatchExprConfig& expr, std::size_t depth);

// Names accepted in a listener's `protocols`.
bool is_listener_protocol_name(std::string_view name) noexcept;

// IPv4 "a.b.c.d:port" or "[v6]:port", the port decimal digits; host names are refused.
bool is_socket_address(std::string_view text);

}  // namespace oxbrow::config
