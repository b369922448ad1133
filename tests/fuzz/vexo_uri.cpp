// vexo URIs and chains: parsing, the redacted display, and the pieces parsed on their own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vexo/chain.hpp"
#include "vexo/uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oxbrow::vexo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto uri = parse_vexo_uri(text)) (void)uri->redacted_display();
  if (auto chain = parse_vexo_chain(text)) {
    (void)chain->redacted_display();
    (void)chain->unsupported_hops();
  }
  (void)parse_uri_query(text);
  (void)parse_plugin_path(text);
  (void)parse_uri_endpoint(text);
  (void)default_port_for_scheme(text);
  return 0;
}
