/*
 * Opens the client end of a proxy hop over a given stream and hands back a wrapped stream for the
 * traffic that follows. The Shadowsocks path derives a key from the password and a fresh salt,
 * then sends the salt and the sealed target address in one write. The ShadowsocksR path lets the
 * plugins do their exchanges on the bare stream, then wraps it and sends the prefix and address
 * through the framing. Failures are boxed by hop_failure, and the two handler methods only pass
 * fields of the hop on to the coroutines.
 */
#include "protocol/shadowsocks/hop.hpp"

#include <openssl/rand.h>

#include "core/stream_io.hpp"
#include "protocol/shadowsocks/address.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/plugin_handshake.hpp"
#include "protocol/shadowsocks/stream.hpp"

namespace oxbrow::protocol::shadowsocks {

namespace net = boost::asio;
namespace ss = protocol::shadowsocks;

namespace {

core::HopResult hop_failure(const ShadowsocksError& e) { return core::unexpected(core::box_hop_error(e)); }

// The host as the fake HTTP request names it: a domain as written, an address unbracketed.
std::string plain_host(const core::TargetHost& host) {
  return host.is_domain() ? host.domain_name() : core::format_ip(host.ip());
}

}  // namespace

net::awaitable<core::HopResult> shadowsocks_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                          std::optional<core::HopCredentials> credentials,
                                                          std::shared_ptr<protocol::shadowsocks::ShadowsocksStats> counters) {
  if (!credentials) co_return hop_failure(ShadowsocksError::other("shadowsocks requires credentials (method:password)"));
  auto method = ss::parse_method(credentials->username.expose());
  if (!method) {
    protocol::shadowsocks::add_one(counters.get(), &protocol::shadowsocks::ShadowsocksStats::unsupported_method_rejects);
    co_return hop_failure(method.error());
  }
  const std::size_t salt_len = ss::salt_len(*method);
  // Starts as the salt alone and later grows by the address chunk, so both leave in one write. For
  // aes-128-gcm and an address of n bytes that is 16 + 18 + n + 16 = 50 + n bytes.
  std::vector<uint8_t> wire(salt_len);
  if (RAND_bytes(wire.data(), static_cast<int>(salt_len)) != 1) {
    co_return hop_failure(ShadowsocksError::encryption_failed(std::string(ss::kAeadErrorText)));
  }
  auto master = ss::derive_master_key(ss::as_bytes(credentials->password.expose()));
  // The subkey has to be derived while `wire` still holds nothing but the salt, so this step must
  // stay ahead of append_chunk.
  auto cipher = ss::AeadCipher::create(*method, ss::derive_subkey(*method, master.bytes(), wire).bytes());
  if (!cipher) co_return hop_failure(cipher.error());
  auto header = ss::encode_ss_address(target);
  if (!header) co_return hop_failure(header.error());
  // Nonce 0 seals the chunk's length and nonce 1 the address, so neither may seal anything else
  // under this subkey.
  if (auto sealed = ss::append_chunk(*cipher, ss::NonceCounter(0).bytes(), *header, wire); !sealed) {
    co_return hop_failure(sealed.error());
  }
  if (auto sent = co_await core::write_all(stream, std::span<const uint8_t>(wire)); !sent) {
    co_return hop_failure(ShadowsocksError::io(std::move(sent).error()));
  }
  // Counted only once the write has succeeded, and before `counters` is moved away on the next
  // line.
  protocol::shadowsocks::add_one(counters.get(), &protocol::shadowsocks::ShadowsocksStats::upstream_sessions_total);
  ss::StreamLevels levels(std::move(counters), ss::StreamLevels::Role::UpstreamFlow);
  co_return ss::ShadowsocksStream::client_side(std::move(stream), *method, std::move(master), std::move(*cipher),
                                               std::move(levels));
}

net::awaitable<core::HopResult> ssr_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                  std::vector<std::string> plugin_names,
                                                  std::optional<std::string> auth_prefix) {
  auto plugins = ss::parse_ssr_plugin_list(plugin_names);
  if (!plugins) co_return hop_failure(plugins.error());
  if (auto done = co_await ss::ssr_client_handshakes(stream, *plugins, plain_host(target.host)); !done) {
    co_return hop_failure(done.error());
  }
  // The wrap comes after the handshakes, because it takes over both the stream and the plugin
  // list, and from here on the bytes sent are framed.
  auto framed = ss::SsrPluginStream::wrap(std::move(stream), std::move(*plugins));
  std::vector<uint8_t> first;
  if (auth_prefix) first.assign(auth_prefix->begin(), auth_prefix->end());
  if (auto header = ss::encode_ss_address_into(target, first); !header) co_return hop_failure(header.error());
  if (auto sent = co_await core::write_all(framed, std::span<const uint8_t>(first)); !sent) {
    co_return hop_failure(ShadowsocksError::io(std::move(sent).error()));
  }
  co_return std::move(framed);
}

core::HopOperation ShadowsocksHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                                    const core::Hop& hop, std::size_t) const {
  // The coroutine takes its parameters by value, so target and credentials are copied into its
  // frame and do not depend on the caller's references, which may be gone when it resumes.
  return shadowsocks_hop_handshake(std::move(stream), target, hop.credentials, counters_);
}

core::HopOperation ShadowsocksRHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                                     const core::Hop& hop, std::size_t) const {
  return ssr_hop_handshake(std::move(stream), target, hop.plugins, hop.fragment);
}

}  // namespace oxbrow::protocol::shadowsocks
