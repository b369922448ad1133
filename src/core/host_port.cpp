#include "core/host_port.hpp"

namespace oxbrow::core {

HostPortText split_host_port(std::string_view text) {
  HostPortText out;
  if (text.starts_with('[')) {
    out.bracketed = true;
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      out.fault = HostPortFault::UnclosedBracket;
      return out;
    }
    out.host = text.substr(1, close - 1);
    const auto after = text.substr(close + 1);
    if (after.starts_with(':')) {
      out.port = after.substr(1);
    } else if (!after.empty()) {
      out.fault = HostPortFault::NoColonAfterBracket;
    }
    return out;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = text;
    return out;
  }
  out.host = text.substr(0, colon);
  out.port = text.substr(colon + 1);
  if (out.host.find(':') != std::string_view::npos) out.fault = HostPortFault::ColonInHost;
  return out;
}

}  // namespace oxbrow::core
