#pragma once
// The builder's lists assembled into the native document (with the admin table that PAC
// serving and static content need), written as TOML, or turned into configuration records
// for a service that starts at once.

#include <string>

#include "config/records/config_file.hpp"
#include "config/records/rules.hpp"
#include "vexo/native.hpp"
#include "vexo/translate/intermediates.hpp"

namespace oxbrow::vexo {

NativeDocument assemble_native_document(const Intermediates& parts);

std::string render_native_document(const Intermediates& parts);

// The same content as the rendered document, except that an absent --pac path stays absent.
config::ConfigFile native_config_file(const Intermediates& parts);

config::MatchExprConfig match_expr_from_native(const NativeMatchExpr& expr);

}  // namespace oxbrow::vexo
