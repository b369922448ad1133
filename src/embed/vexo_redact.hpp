#pragma once
// Keeping credentials out of the messages about a vexo chain that the outbound connector
// refused: the messages quote the chain, and a chain carries user names and passwords.

#include <string>
#include <string_view>

#include "vexo/chain.hpp"

namespace oxbrow::embed {

// The chain text cut at "__" outside brackets and braces: each hop the vexo parser reads shown
// in its redacted display, each other one with its user information replaced by "****:****@"
// and its fragment by "#****".
std::string redacted_chain_text(std::string_view text);

// Every URI written inside a free text with its user information replaced by "****:****@",
// and its fragment by "#****" when that holds ':' or '@'.
std::string redact_uri_credentials(std::string_view text);

// The message with every user name and password of the chain's hops, as written and
// percent-encoded, replaced by "****", the longest first; an occurrence that is only part of a
// longer word is left.
std::string scrub_chain_credentials(std::string message, const vexo::VexoChain& chain);

}  // namespace oxbrow::embed
