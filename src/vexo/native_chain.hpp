#pragma once
// vexo hops written as native hop URIs, a vexo chain as a native chain, and the small
// conversions the translation shares (plugin check, listen values as bind addresses).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hop.hpp"
#include "core/result.hpp"
#include "vexo/chain.hpp"
#include "vexo/error.hpp"
#include "vexo/uri.hpp"

namespace oxbrow::vexo {

// Scheme, credentials (percent-encoded), endpoint or fixed target, plugin names, rule query,
// local bind and fragment; "unix://" and the path for a Unix hop. A fragment that carried
// the hop's credentials is not copied, and QUIC hops keep certificate verification.
std::string native_hop_uri(const VexoUri& hop);

// The hops' native URIs joined by "__".
std::string native_chain_text(const std::vector<VexoUri>& hops);

// Refuses backward roles, direct/redir/ssh hops, non-address local binds, plugin options
// and schemes without a native hop protocol, then parses the native chain text.
core::Result<core::ProxyChain, CompatError> native_chain_from_vexo(const VexoChain& chain);

// The message for the first plugin written with options; none when every plugin is bare.
std::optional<std::string> check_ssr_plugins(const std::vector<VexoPlugin>& plugins);

// Every byte outside A-Z a-z 0-9 - . _ ~ as "%XX".
std::string percent_encode_userinfo(std::string_view text);

// A -ul value (a URI or "host:port", ":port", "port") as "host:port", the wildcard address
// standing in for a missing host.
std::string listen_bind_text(std::string_view value);

// "host:port" of a URI's endpoint, "0.0.0.0" for an empty host.
std::string endpoint_bind_text(const VexoUri& uri);

}  // namespace oxbrow::vexo
