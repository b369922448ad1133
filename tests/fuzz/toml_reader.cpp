// The TOML reader and the configuration readers behind it, fed arbitrary documents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/pipeline/load.hpp"
#include "config/toml/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = oxbrow::config::toml::parse(text);
  if (parsed) {
    // A span the parser hands out must lie inside the text it was given.
    const auto& root_span = parsed->root.span();
    if (root_span && root_span->end > size) __builtin_trap();
  }
  (void)oxbrow::config::load_config_with_warnings(text);
  return 0;
}
