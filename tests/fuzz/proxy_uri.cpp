// Proxy URI chains: parsing, display and redaction of arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "uri/uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)oxbrow::uri::parse_hop_endpoint(text);
  (void)oxbrow::uri::percent_decode_credential(text);
  (void)oxbrow::uri::redact_uri(text);
  if (auto chain = oxbrow::uri::parse_chain(text)) (void)chain->to_string();
  return 0;
}
