/*
 * Builds outbound connectors from a vexo chain URI or from a TOML configuration, and dials targets
 * through them. Both sources end in the same immutable state: a hop table plus a compiled
 * configuration whose first upstream has at least one hop, or a direct flag with no configuration.
 * Connecting relies on that shape and uses only the first upstream, even when the TOML lists more.
 * Text taken from a vexo URI is redacted before it enters an error, because the URI may hold
 * credentials.
 */
#include <utility>

#include "config/compiled.hpp"
#include "config/pipeline/load.hpp"
#include "core/chain.hpp"
#include "core/dial.hpp"
#include "core/hop_table.hpp"
#include "core/ip.hpp"
#include "core/resolver.hpp"
#include "embed/embed.hpp"
#include "embed/vexo_redact.hpp"
#include "outbound/hop_table.hpp"
#include "runtime/state.hpp"
#include "vexo/chain.hpp"
#include "vexo/native_chain.hpp"

namespace oxbrow::embed {

// The factories fill this in before it is shared as const, so concurrent connects can read it
// without a lock. When `direct` is set, `config` stays null.
struct OutboundConnector::Impl {
  std::shared_ptr<const core::HopTable> table;
  std::shared_ptr<const config::CompiledConfig> config;
  // Only a connector made from a one-hop "direct" URI connects without an upstream.
  bool direct = false;
};

namespace {

// The first upstream's chain, or the reason it cannot serve.
core::Result<std::shared_ptr<const config::CompiledConfig>, std::string> load_chain_config(std::string_view text,
                                                                                          std::string_view suffix) {
  auto compiled = config::load_config_toml(text);
  if (!compiled) return core::unexpected(std::move(compiled).error());
  if (compiled->upstreams.empty()) return core::unexpected("no upstreams configured" + std::string(suffix));
  // Other methods call front() on the hops without a check of their own, so an empty chain has to
  // be refused here.
  if (compiled->upstreams.front().chain.hops.empty()) {
    return core::unexpected("upstream chain is empty" + std::string(suffix));
  }
  return std::make_shared<const config::CompiledConfig>(std::move(*compiled));
}

// The first hop's address: its literal IP, else the first resolved address, else none.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::endpoint>> first_hop_address(const core::Hop& hop) {
  if (auto ip = core::parse_ip(hop.endpoint.host)) {
    co_return boost::asio::ip::tcp::endpoint(*ip, hop.endpoint.port);
  }
  auto resolved = co_await core::system_resolver().resolve(hop.endpoint.host, hop.endpoint.port);
  // A failed lookup is not an error at this point. The address is merely reported to the host, and
  // the connect decides for itself whether the hop can be reached.
  if (!resolved || resolved->empty()) co_return std::nullopt;
  co_return resolved->front();
}

// The facade's error for a refused vexo chain: an unsupported protocol or feature keeps its
// feature, anything else is a configuration error.
EmbedError vexo_chain_error(const vexo::CompatError& cause, std::string message) {
  using Kind = vexo::CompatError::Kind;
  // For an unsupported protocol the cause's text serves as the feature name, whereas an
  // unsupported feature has a field of its own.
  if (cause.kind() == Kind::UnsupportedProtocol) {
    return EmbedError::unsupported_feature(cause.text(), std::move(message));
  }
  if (cause.kind() == Kind::UnsupportedFeature) {
    return EmbedError::unsupported_feature(cause.feature(), std::move(message));
  }
  return EmbedError::config(std::move(message));
}

// The cause's text with the raw chain replaced by its redacted form.
std::string quoted_cause(const vexo::CompatError& cause, std::string_view raw, const std::string& redacted) {
  std::string text = cause.to_string();
  // An empty search text matches at every position, so without this check the loop could insert
  // the replacement over and over.
  if (!raw.empty()) {
    // The search resumes after the inserted text. If nothing needed redacting, raw and redacted
    // may be equal, and starting again at `at` would find the same match forever.
    for (auto at = text.find(raw); at != std::string::npos; at = text.find(raw, at + redacted.size())) {
      text.replace(at, raw.size(), redacted);
    }
  }
  return text;
}

// The one upstream a translated vexo chain runs as.
std::shared_ptr<const config::CompiledConfig> single_upstream_config(core::ProxyChain chain) {
  auto config = std::make_shared<config::CompiledConfig>();
  config->upstreams.push_back(config::UpstreamSpec{"vexo-upstream-0", std::move(chain), {}, std::nullopt});
  return config;
}

}  // namespace

core::Result<OutboundConnector, EmbedError> OutboundConnector::from_vexo_uri(std::string_view text) {
  // This is computed from the raw text before parsing, because a failed parse leaves no chain from
  // which to build a redacted display.
  const std::string redacted = redacted_chain_text(text);
  auto chain = vexo::parse_vexo_chain(text);
  if (!chain) {
    // The cause may quote the whole chain or just a part of it. The whole is replaced first, then
    // a second pass redacts credentials in any URI that remains.
    const std::string message = redact_uri_credentials(quoted_cause(chain.error(), text, redacted));
    return core::unexpected(vexo_chain_error(chain.error(), "invalid vexo chain '" + redacted + "': " + message));
  }
  auto impl = std::make_shared<Impl>();
  impl->table = outbound::build_hop_table();
  // This returns before translation, so `config` stays null and both counts report 0. A "direct"
  // hop within a longer chain does not take this path.
  if (chain->hops.size() == 1 && chain->hops.front().scheme == "direct") {
    impl->direct = true;
    return OutboundConnector(std::move(impl));
  }
  const std::string display = chain->redacted_display();
  auto native = vexo::native_chain_from_vexo(*chain);
  if (!native) {
    // Translation errors can quote single values as well as URIs, so the parsed chain's own
    // credentials are scrubbed between the two text passes.
    const std::string message =
        redact_uri_credentials(scrub_chain_credentials(quoted_cause(native.error(), text, redacted), *chain));
    return core::unexpected(
        vexo_chain_error(native.error(), "vexo chain '" + display + "' failed translation: " + message));
  }
  // Without this check an empty translation would reach connect(), which takes the first hop
  // unconditionally.
  if (native->hops.empty()) {
    return core::unexpected(EmbedError::config("vexo chain '" + display + "' produced an empty native chain"));
  }
  impl->config = single_upstream_config(std::move(*native));
  return OutboundConnector(std::move(impl));
}

core::Result<OutboundConnector, EmbedError> OutboundConnector::from_toml(std::string_view text) {
  auto loaded = load_chain_config(text, "");
  if (!loaded) return core::unexpected(EmbedError::config(loaded.error()));
  auto impl = std::make_shared<Impl>();
  impl->table = outbound::build_hop_table();
  impl->config = std::move(*loaded);
  return OutboundConnector(std::move(impl));
}

// The configuration goes through the same loading and checks as from_toml() and is then discarded.
// The result is the hop count of the first upstream, not a total over all of them.
core::Result<std::size_t, EmbedError> OutboundConnector::validate_config(std::string_view text) {
  auto loaded = load_chain_config(text, "; cannot make outbound connections");
  if (!loaded) return core::unexpected(EmbedError::config(loaded.error()));
  return (*loaded)->upstreams.front().chain.hops.size();
}

std::size_t OutboundConnector::upstream_count() const { return impl_->config ? impl_->config->upstreams.size() : 0; }

std::size_t OutboundConnector::hop_count() const {
  return impl_->config && !impl_->direct ? impl_->config->upstreams.front().chain.hops.size() : 0;
}

boost::asio::awaitable<core::Result<OutboundConnector::Connected, std::string>> OutboundConnector::connect(
    std::string host, uint16_t port) const {
  // The coroutine holds its own reference, so the state survives if the connector is moved or
  // destroyed while a connect is suspended. An awaitable starts lazily, so the connector must
  // still exist when the coroutine first runs.
  const std::shared_ptr<const Impl> impl = impl_;
  const core::TargetAddr target = core::TargetAddr::from_endpoint(host, port);
  if (impl->direct) {
    auto stream = co_await core::dial_tcp(target, core::DialOptions{});
    if (!stream) co_return core::unexpected(stream.error().to_string());
    co_return Connected{std::move(*stream), std::nullopt, 0};
  }
  if (!impl->config) co_return core::unexpected(std::string("outbound runtime configuration is unavailable"));
  const core::ProxyChain& chain = impl->config->upstreams.front().chain;
  // The lookup for the reported address is separate from the connect. When it finds nothing,
  // `peer` is empty and the connect goes ahead.
  auto peer = co_await first_hop_address(chain.hops.front());
  auto stream = co_await core::connect_chain(*impl->table, chain.hops, target);
  if (!stream) co_return core::unexpected(stream.error().to_string());
  co_return Connected{std::move(*stream), peer, chain.hops.size()};
}

OutboundConnector::OutboundConnector(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
// A moved-from connector holds a null `impl_`, so it may only be destroyed or assigned to; the
// other methods dereference it.
OutboundConnector::OutboundConnector(OutboundConnector&&) noexcept = default;
OutboundConnector& OutboundConnector::operator=(OutboundConnector&&) noexcept = default;
OutboundConnector::~OutboundConnector() = default;

}  // namespace oxbrow::embed
