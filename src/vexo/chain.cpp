/*
 * Reads an upstream chain in stages: checks on the whole text come first so that separator
 * mistakes get their own messages, then split_vexo_hops cuts the text and parse_vexo_uri reads
 * each piece. The first failure ends the parse, so a VexoChain never comes back partly filled.
 * Messages built here quote the chain through redact_vexo_text.
 */
#include "vexo/chain.hpp"

#include <fmt/format.h>

#include "uri/syntax.hpp"
#include "vexo/redact.hpp"

namespace oxbrow::vexo {
namespace {

constexpr std::string_view kHopSeparator = "__";

core::Unexpected<CompatError> invalid_chain(std::string_view what, std::string_view text) {
  return core::unexpected(CompatError::invalid_uri(fmt::format("{}: {}", what, redact_vexo_text(text))));
}

bool has_outer_separator(std::string_view text) {
  return text.size() >= 2 && (text.starts_with(kHopSeparator) || text.ends_with(kHopSeparator));
}

}  // namespace

core::Result<std::vector<std::string>, CompatError> split_vexo_hops(std::string_view text) {
  auto split = uri::split_hops(text);
  // The copy gives the caller strings that do not depend on the lifetime of the split result.
  if (split) return std::vector<std::string>(split->begin(), split->end());
  // The first bracket character present names the failure, whichever one the walk met.
  for (const char c : {']', '}', '[', '{'}) {
    if (text.find(c) != std::string_view::npos) {
      return invalid_chain(fmt::format("chain URI has unmatched '{}'", c), text);
    }
  }
  // Reached only when the text holds no bracket or brace at all, so the splitter's own message is
  // the best detail left.
  return core::unexpected(CompatError::invalid_uri(
      fmt::format("chain URI split failed for '{}': {}", redact_vexo_text(text), split.error().message)));
}

core::Result<VexoChain, CompatError> parse_vexo_chain(std::string_view text) {
  if (text.find(';') != std::string_view::npos) {
    return invalid_chain("semicolon and comma are not chain separators in vexo; use '__' (double underscore) to separate hops",
                         text);
  }
  // This check and the "____" one below look at the raw text before brackets are considered, so a
  // "____" inside brackets is refused too.
  if (has_outer_separator(text)) return invalid_chain("chain URI has leading or trailing '__' separator", text);
  if (text.find("____") != std::string_view::npos) return invalid_chain("chain URI has doubled '____' separator", text);
  auto hop_texts = split_vexo_hops(text);
  if (!hop_texts) return core::unexpected(std::move(hop_texts).error());

  VexoChain chain{std::string(text), {}};
  chain.hops.reserve(hop_texts->size());
  for (const auto& hop_text : *hop_texts) {
    // Caught before parse_vexo_uri so that the message shows the whole chain, not an empty hop.
    if (hop_text.empty()) return invalid_chain("chain URI has empty hop segment", text);
    auto hop = parse_vexo_uri(hop_text);
    if (!hop) return core::unexpected(std::move(hop).error());
    chain.hops.push_back(std::move(*hop));
  }
  return chain;
}

std::string VexoChain::redacted_display() const {
  std::string out;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    if (i > 0) out += kHopSeparator;
    out += hops[i].redacted_display();
  }
  return out;
}

std::vector<std::pair<std::size_t, std::string>> VexoChain::unsupported_hops() const {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const auto& scheme = hops[i].scheme;
    // A compound scheme such as "http+ssh" does not match.
    if (scheme == "direct" || scheme == "redir" || scheme == "ssh") out.emplace_back(i, scheme);
  }
  return out;
}

}  // namespace oxbrow::vexo
