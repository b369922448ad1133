#pragma once
// The proxy auto-configuration file the admin server serves: plain and configured hosts go
// direct, everything else through one proxy.

#include <string>
#include <string_view>

#include "config/compiled.hpp"

namespace oxbrow::admin {

// The whole FindProxyForURL script, rendered anew from `settings`; the path is never written.
std::string render_pac_file(const config::PacSettings& settings);

// `text` made safe for the inside of a double-quoted JavaScript string literal.
std::string escape_js_string(std::string_view text);

}  // namespace oxbrow::admin
