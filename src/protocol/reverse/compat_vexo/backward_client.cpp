/*
 * Runs one backward channel after another: dial() reaches the server directly or hop by hop
 * through proxies, then run_channel() sends the credentials, connects the target and relays
 * between the two. The server sends no acknowledgement that this code waits for, so a refusal
 * shows only as a channel that ends without a byte. run() redials at once after a channel that
 * ended well and waits with a doubling delay after a failure. Dialling the target and the back-off
 * are shared with the plain reverse client.
 */
#include "protocol/reverse/compat_vexo/backward_client.hpp"

#include <boost/asio/buffer.hpp>

#include "core/dial.hpp"
#include "core/log.hpp"
#include "core/stream_io.hpp"
#include "core/target_addr.hpp"
#include "protocol/reverse/compat_vexo/jump.hpp"
#include "protocol/reverse/liveness.hpp"
#include "protocol/reverse/relay.hpp"
#include "protocol/reverse/timed.hpp"

namespace oxbrow::protocol::reverse {
namespace {

namespace net = boost::asio;

constexpr const char* kTarget = "oxbrow_protocol_reverse::compat_vexo";

using DialResult = core::Result<core::BoxedStream, ReverseError>;

core::TargetAddr hop_address(const core::Hop& hop) {
  return core::TargetAddr::from_endpoint(hop.endpoint.host, hop.endpoint.port);
}

// The channel's first leg, probed from the start: through jump proxies it is the only one that
// can be.
net::awaitable<DialResult> connect_to(core::TargetAddr target, const core::KeepaliveProbes& probes,
                                      const core::Resolver& resolver) {
  auto dialled = co_await core::dial_tcp(std::move(target), core::DialOptions{}, resolver);
  if (!dialled) co_return core::unexpected(ReverseError::io(io_error_of(dialled.error())));
  probe_waiting_end(*dialled, probes);
  co_return std::move(*dialled);
}

// From the proxy of `through`, which the stream is connected to, on to `next`.
net::awaitable<DialResult> jump(core::BoxedStream stream, const core::Hop& through, const core::Hop& next,
                                std::uint64_t response_limit_ms, const core::Clock& clock) {
  // Only a hop with exactly one protocol can be jumped through; a hop with none or several falls
  // through to the error, as does any protocol other than the three listed.
  if (through.protocols.size() == 1) {
    switch (through.protocols.front()) {
      case core::ProtocolKind::Http:
      case core::ProtocolKind::HttpOnly:
        co_return co_await http_connect_jump(std::move(stream), through.credentials, hop_address(next),
                                             response_limit_ms, clock);
      case core::ProtocolKind::Socks5:
        co_return co_await socks5_jump(std::move(stream), through.credentials, hop_address(next));
      default:
        break;
    }
  }
  co_return core::unexpected(ReverseError::invalid_config("vexo backward jump supports only HTTP CONNECT and SOCKS5"));
}

}  // namespace

core::SecretString join_credentials(const std::optional<std::string>& user,
                                    const std::optional<core::SecretString>& password) {
  // Presence decides, not content: an empty user with password `x` still gives `:x`.
  if (user && password) return core::SecretString(*user + ":" + std::string(password->expose()));
  if (user) return core::SecretString(*user);
  if (password) return *password;
  return core::SecretString();
}

BackwardClient::BackwardClient(BackwardClientSettings settings, std::shared_ptr<const ReverseRoutePolicy> policy,
                               const core::Clock& clock, const core::Resolver& resolver)
    : settings_(std::move(settings)), policy_(std::move(policy)), clock_(&clock), resolver_(&resolver) {}

// There is no normal way out of this loop, since every error is logged and retried, including
// configuration errors from dial() or the route policy.
net::awaitable<void> BackwardClient::run() {
  Backoff backoff(settings_.reconnect_initial_ms, settings_.reconnect_max_ms);
  for (;;) {
    auto channel = co_await run_channel();
    if (channel) {
      backoff.reset();
      continue;
    }
    OXBROW_WARN(kTarget, "vexo backward channel failed", {"error", channel.error().to_string()},
                {"backoff_ms", backoff.current_ms()});
    co_await clock_->sleep_for(std::chrono::milliseconds(backoff.current_ms()));
    backoff.grow();
  }
}

net::awaitable<DialResult> BackwardClient::dial() {
  // A chain of fewer than two hops has nothing to jump through, so it is ignored and `server_addr`
  // is dialled. With two or more, `server_addr` is not used and the first hop is where the channel
  // ends.
  const auto* chain = settings_.backward_chain && settings_.backward_chain->hops.size() >= 2
                          ? &settings_.backward_chain->hops
                          : nullptr;
  if (!chain) {
    co_return co_await connect_to(core::TargetAddr{core::TargetHost(settings_.server_addr.address()),
                                                   settings_.server_addr.port()},
                                  settings_.keepalive, *resolver_);
  }
  // All hops are checked before the first connection is opened, so an unusable chain causes no
  // traffic.
  for (const auto& hop : *chain) {
    if (hop.tls) {
      co_return core::unexpected(
          ReverseError::invalid_config("TLS-wrapped vexo backward jumps require a configured TLS transport"));
    }
  }
  auto stream = co_await connect_to(hop_address(chain->back()), settings_.keepalive, *resolver_);
  // The chain is walked from its end. For hops A, B, C the TCP connection goes to C, k = 2 asks C
  // for B, and k = 1 asks B for A. The loop tests `stream` first, so a failed jump stops it and
  // its error is returned. Stopping at 1 keeps `k - 1` in range.
  for (std::size_t k = chain->size() - 1; stream && k >= 1; --k) {
    stream = co_await jump(std::move(*stream), (*chain)[k], (*chain)[k - 1], settings_.heartbeat_ms, *clock_);
  }
  co_return stream;
}

net::awaitable<core::Result<void, ReverseError>> BackwardClient::run_channel() {
  auto channel = co_await dial();
  if (!channel) co_return core::unexpected(channel.error());
  const std::string_view credentials = settings_.credentials.expose();
  // The text goes out raw, without a newline or a length, so the server has to know how many bytes
  // to read. With empty credentials nothing is sent and the channel starts with relayed data.
  if (!credentials.empty()) {
    auto written = co_await core::write_all(*channel, net::buffer(credentials.data(), credentials.size()), "write zero");
    if (!written) co_return core::unexpected(ReverseError::io(written.error()));
  }
  // The route and the target come after the credentials, so the server can already be queueing the
  // channel while the target is dialled. A failure here drops the channel.
  auto target = policy_->resolve();
  if (!target) co_return core::unexpected(ReverseError::invalid_config("vexo backward route rejected: " + target.error()));
  // An empty outer value means a timeout, an inner error a failed dial.
  auto connected = co_await within(std::chrono::milliseconds(settings_.target_connect_timeout_ms),
                                   dial_target(*target, *resolver_), *clock_);
  if (!connected) {
    co_return core::unexpected(ReverseError::io(core::IoError::custom("vexo backward target connect timed out")));
  }
  if (!*connected) co_return core::unexpected(ReverseError::io(io_error_of(connected->error())));
  const auto traffic = co_await relay_bidirectional(carry_stream_on_first_bytes(std::move(*channel)),
                                                    std::move(**connected),
                                                    idle_limit_from_ms(settings_.heartbeat_ms), *clock_);
  // A server that refused the credentials, or dropped the channel before queueing it, closes it
  // without a byte; redialling it at once would spin. A channel that only went quiet for the idle
  // limit has expired, and its replacement is dialled at once.
  if (traffic.from_first == 0 && !traffic.first_went_idle) {
    co_return core::unexpected(ReverseError::connection_closed());
  }
  co_return core::Result<void, ReverseError>{};
}

}  // namespace oxbrow::protocol::reverse
