/*
 * Splits the text at each "__" and masks the pieces separately, so that credentials in one hop do
 * not hide those in another.
 */
#include "vexo/redact.hpp"

#include "uri/uri.hpp"

namespace oxbrow::vexo {
namespace {

constexpr std::string_view kHopSeparator = "__";

std::string redact_piece(std::string_view piece) {
  std::string out = uri::redact_uri(piece);
  if (const auto hash = out.find('#'); hash != std::string::npos) {
    out.resize(hash + 1);
    out += "****";
  }
  return out;
}

}  // namespace

std::string redact_vexo_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const auto sep = text.find(kHopSeparator);
    // With no separator left, sep is npos and substr takes the remaining text, possibly empty.
    out += redact_piece(text.substr(0, sep));
    if (sep == std::string_view::npos) return out;
    out += kHopSeparator;
    text.remove_prefix(sep + kHopSeparator.size());
  }
}

}  // namespace oxbrow::vexo
