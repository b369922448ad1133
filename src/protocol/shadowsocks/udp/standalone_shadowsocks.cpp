/*
 * Relays clients' sealed UDP datagrams to their targets and seals the answers back. An incoming
 * datagram is opened, checked against the target policy, routed, and sent through a flow kept in
 * that client's table; answers pass through a channel to one detached coroutine that seals and
 * sends them. Receiving, periodic reaping and the shutdown wait race each other, and whichever
 * ends first ends the server. The receive and reap loops share the client table, while the
 * statistics are also shared with the flow hooks and the reply sender.
 */
#include "protocol/shadowsocks/udp/standalone_shadowsocks.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/channel.hpp"
#include "core/log.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/udp.hpp"
#include "udp/dispatch.hpp"
#include "udp/policy.hpp"
#include "udp/ticker.hpp"
#include "udp/upstream.hpp"

namespace oxbrow::protocol::shadowsocks::udp {
using namespace oxbrow::udp;

namespace {

namespace net = boost::asio;
namespace ss = protocol::shadowsocks;
constexpr const char* kTarget = "oxbrow_udp::standalone_shadowsocks";

struct StandaloneResponse {
  UdpEndpoint client;
  SocksAddr source;
  std::vector<uint8_t> payload;
};

using ReplyChannel = core::async::Channel<StandaloneResponse>;

void add(protocol::shadowsocks::ShadowsocksStats* stats, protocol::shadowsocks::ShadowsocksStats::Word protocol::shadowsocks::ShadowsocksStats::*word, uint64_t n = 1) {
  if (stats) (stats->*word) += n;
}

class Server {
 public:
  Server(ShadowsocksUdpServerConfig config, UdpSocket socket)
      : config_(std::move(config)),
        socket_(std::make_shared<UdpSocket>(std::move(socket))),
        key_(ss::derive_master_key(ss::as_bytes(config_.password.expose()))),
        receive_buffer_(config_.max_datagram_size),
        replies_(256),
        openings_(socket_->get_executor()),
        options_{config_.upstream_udp_bind, config_.upstream_connect_timeout, config_.allow_private_egress,
                 config_.clock, config_.resolver, Front::Standalone} {}

  net::awaitable<core::Result<void, UdpRelayError>> run(core::async::CancellationToken shutdown) {
    using namespace net::experimental::awaitable_operators;
    // The sender is detached and not joined below, so it takes its socket, key and statistics by
    // value or shared pointer and does not use `this`, which may be gone before it finishes.
    net::co_spawn(co_await net::this_coro::executor,
                  send_replies(replies_, socket_, config_.method, key_, config_.stats, config_.shadowsocks_stats),
                  net::detached);
    auto ended = co_await (receive_datagrams() || reap_periodically() || shutdown.wait_quietly());
    // Openings are stopped before the flow tables they were given are drained. Draining comes
    // before clear() because it is handed the active-flow gauge, which clear() alone would leave
    // untouched. Closing the channel last lets the reply sender leave its loop.
    co_await openings_.stop();
    ShadowsocksUdpServer::drain_flows(clients_, *config_.stats);
    clients_.clear();
    replies_.close();
    // Index 0 is receive_datagrams, which returns only on a socket error; reaping or shutdown
    // ending first counts as success.
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    co_return core::Result<void, UdpRelayError>{};
  }

 private:
  net::awaitable<core::Result<void, UdpRelayError>> receive_datagrams() {
    UdpEndpoint from;
    for (;;) {
      auto [ec, n] = co_await socket_->async_receive_from(net::buffer(receive_buffer_), from,
                                                         net::as_tuple(net::use_awaitable));
      if (ec) co_return core::unexpected(UdpRelayError::io(core::IoError::from_error_code(ec)));
      // Awaited before the next receive because `from` and the buffer behind the span are reused,
      // so datagrams are handled one at a time.
      co_await handle(from, std::span<const uint8_t>(receive_buffer_.data(), n));
    }
  }

  net::awaitable<void> reap_periodically() {
    // Ticks at the shorter timeout. With 300 s for clients and 60 s for targets that is 60 s, so a
    // client idle for 299 s at one tick goes at the next, near 359 s.
    co_await tick_every(*config_.clock, std::min(config_.idle_timeout, config_.target_idle_timeout),
                        [this](core::Clock::time_point now) {
                          ShadowsocksUdpServer::reap_idle(clients_, now, config_.idle_timeout,
                                                          config_.target_idle_timeout, *config_.stats);
                          return true;
                        });
  }

  void reject() { ++config_.stats->standalone_rejected; }

  // Stops adding once the limit is reached, so the result serves only for comparison with `limit`:
  // for a limit of 100 and tables visited with 60, 50 and 30 flows it returns 110.
  std::size_t flows_up_to(std::size_t limit) const {
    std::size_t total = 0;
    for (const auto& [address, client] : clients_) {
      total += client.flows->size();
      if (total >= limit) break;
    }
    return total;
  }

  net::awaitable<void> handle(const UdpEndpoint& from, std::span<const uint8_t> datagram) {
    auto opened = ss::open_vexo_udp_packet(config_.method, key_.bytes(), datagram);
    if (!opened) {
      ++config_.stats->standalone_malformed;
      add(config_.shadowsocks_stats.get(), &protocol::shadowsocks::ShadowsocksStats::udp_decrypt_failures);
      co_return;
    }
    const SocksAddr target = SocksAddr::from_target(opened->target);
    if (!check_udp_target(target, config_.allow_private_egress)) co_return reject();
    // Counted before routing, so a datagram refused further down also appears in
    // standalone_rejected. The byte counts use the sealed size.
    ++config_.stats->standalone_packets_in;
    config_.stats->standalone_bytes_in += datagram.size();
    add(config_.shadowsocks_stats.get(), &protocol::shadowsocks::ShadowsocksStats::udp_packets_in);
    add(config_.shadowsocks_stats.get(), &protocol::shadowsocks::ShadowsocksStats::udp_bytes_in, datagram.size());

    const RouteSource source{config_.listener_name, std::nullopt, Front::Standalone,
                             core::InboundProtocol::Shadowsocks, config_.upstreams};
    auto routed = route_datagram(*config_.router, from, target, source);
    // A Rejected route leaves the client table alone. Other refusals go on, so the client is added
    // or refreshed before its datagram is refused below.
    if (!routed && routed.error() == RouteRefusal::Rejected) co_return reject();
    auto client = clients_.find(from);
    if (client == clients_.end()) {
      if (clients_.size() >= config_.max_associations_global) co_return reject();
      client = clients_.emplace(from, StandaloneClient{}).first;
    }
    client->second.last_seen = config_.clock->now();
    // No direct fallback for an upstream that cannot carry UDP.
    if (!routed) co_return reject();
    const std::size_t flows = flows_up_to(config_.max_associations_global);
    const std::shared_ptr<FlowTable>& table = client->second.flows;
    // The first callback admits a new flow only with room both in this client's table and in the
    // total over all clients: with 64 targets allowed, a table of 63 may grow and one of 64 may
    // not.
    auto found = find_or_open(
        table, *routed, opened->payload, options_,
        FlowGauges{&config_.stats->standalone_flows_active, &config_.stats->standalone_flows_total}, openings_,
        [&] { return table->size() < config_.max_targets_per_association && flows < config_.max_associations_global; },
        [&] { return hooks_for(from, routed->key.kind); });
    // An available flow sends at once. A waiting datagram gets its result later through the hooks,
    // and with neither it counts as rejected here.
    if (found.flow) {
      count_sent(*config_.stats, co_await found.flow->send_to(target, opened->payload));
    } else if (!found.waiting) {
      reject();
    }
  }

  static void count_sent(udp::UdpRelayStats& stats, const core::Result<void, std::string>& sent) {
    if (!sent) ++stats.standalone_rejected;
  }

  // The hooks are kept beyond this call, so they capture the client's address and the statistics
  // pointer by value. The answer's payload is copied too, since it is sealed later in
  // send_replies.
  FlowHooks hooks_for(const UdpEndpoint& from, FlowKey::Kind kind) const {
    FlowHooks hooks;
    hooks.deliver = offer_to(replies_, config_.stats, Front::Standalone, [from](const Answer& answer) {
      return StandaloneResponse{from, answer.source, std::vector<uint8_t>(answer.payload.begin(), answer.payload.end())};
    });
    hooks.sent = [stats = config_.stats](const core::Result<void, std::string>& sent, std::size_t) {
      count_sent(*stats, sent);
    };
    // Each datagram reported here counts as rejected, with or without an error; only a direct
    // flow's error is traced.
    hooks.not_opened = [stats = config_.stats, from, kind](const std::optional<UdpRelayError>& error,
                                                           std::size_t datagrams) {
      if (error && kind == FlowKey::Kind::Direct) {
        OXBROW_TRACE(kTarget, fmt::format("failed to create direct target flow: {}", error->to_string()),
                     {"client", core::TargetAddr{core::TargetHost(from.address()), from.port()}.to_string()});
      }
      stats->standalone_rejected += datagrams;
    };
    return hooks;
  }

  static net::awaitable<void> send_replies(ReplyChannel replies, std::shared_ptr<UdpSocket> socket,
                                           ss::ShadowsocksMethod method, ss::KeyBytes key,
                                           std::shared_ptr<udp::UdpRelayStats> stats,
                                           std::shared_ptr<protocol::shadowsocks::ShadowsocksStats> shadowsocks_stats) {
    for (;;) {
      auto reply = co_await replies.receive();
      if (!reply) co_return;
      // The vexo nonces restart at zero for each reply, so each needs its own salt. A reply that
      // fails to seal or send is dropped and the loop goes on.
      std::array<uint8_t, 32> salt{};
      auto sealed = ss::seal_vexo_udp_packet(method, key.bytes(), reply->source.to_target(), reply->payload,
                                             ss::fresh_salt(method, salt));
      if (!sealed) {
        ++stats->dropped_packets;
        continue;
      }
      if (!co_await core::send_datagram(*socket, *sealed, reply->client)) {
        ++stats->dropped_packets;
        continue;
      }
      ++stats->standalone_packets_out;
      stats->standalone_bytes_out += sealed->size();
      add(shadowsocks_stats.get(), &protocol::shadowsocks::ShadowsocksStats::udp_packets_out);
      add(shadowsocks_stats.get(), &protocol::shadowsocks::ShadowsocksStats::udp_bytes_out, sealed->size());
    }
  }

  // Declaration order matters: the key, buffer and options are built from `config_`, and
  // `openings_` from `socket_`, so those two must come first.
  ShadowsocksUdpServerConfig config_;
  std::shared_ptr<UdpSocket> socket_;
  ss::KeyBytes key_;
  std::vector<uint8_t> receive_buffer_;
  ReplyChannel replies_;
  FlowOpenings openings_;
  FlowOptions options_;
  ClientTable clients_;
};

}  // namespace

std::size_t UdpEndpointHash::operator()(const UdpEndpoint& e) const noexcept {
  const auto& ip = e.address();
  // The IPv6 byte array is a temporary that lasts until this statement ends, so the view over it
  // has to be hashed within the same statement.
  std::size_t h = ip.is_v4() ? std::hash<uint32_t>{}(ip.to_v4().to_uint())
                             : std::hash<std::string_view>{}(std::string_view(
                                   reinterpret_cast<const char*>(ip.to_v6().to_bytes().data()), 16));
  return h ^ (std::hash<uint16_t>{}(e.port()) << 1);
}

net::awaitable<core::Result<void, UdpRelayError>> ShadowsocksUdpServer::run(ShadowsocksUdpServerConfig config,
                                                                             UdpSocket socket,
                                                                             core::async::CancellationToken shutdown) {
  Server server(std::move(config), std::move(socket));
  co_return co_await server.run(std::move(shutdown));
}

// Works in two passes: flows idle past the target timeout go first, then whole clients. Since
// `last_seen` is renewed by the client's own datagrams in handle(), an expired client loses even
// flows that still receive answers.
void ShadowsocksUdpServer::reap_idle(ClientTable& clients, core::Clock::time_point now,
                                     core::Clock::duration idle_timeout, core::Clock::duration target_idle_timeout,
                                     udp::UdpRelayStats& stats) {
  for (auto& [address, client] : clients) {
    stats.standalone_flow_reaps +=
        reap_idle_flows(*client.flows, now, target_idle_timeout, stats.standalone_flows_active);
  }
  // A client with a flow still opening is kept whatever its age, so its table is not erased during
  // the opening.
  const auto opening = [](const FlowTable& flows) {
    return std::any_of(flows.begin(), flows.end(), [](const auto& flow) { return !flow.second.is_open(); });
  };
  for (auto it = clients.begin(); it != clients.end();) {
    const auto seen = it->second.last_seen;
    // A `last_seen` later than `now` counts as idle for zero. Reaching the timeout exactly is
    // enough to expire: at 300 s, a client last seen at 700 goes at 1000, one seen at 701 stays.
    const auto idle = seen > now ? core::Clock::duration::zero() : now - seen;
    if (idle >= idle_timeout && !opening(*it->second.flows)) {
      drain_flow_table(*it->second.flows, stats.standalone_flows_active);
      // Erasing invalidates `it`, so the loop continues from the iterator that erase returns.
      it = clients.erase(it);
    } else {
      ++it;
    }
  }
}

// Only the flow tables are drained; the client entries stay until run() clears them.
void ShadowsocksUdpServer::drain_flows(ClientTable& clients, udp::UdpRelayStats& stats) {
  for (auto& [address, client] : clients) drain_flow_table(*client.flows, stats.standalone_flows_active);
}

}  // namespace oxbrow::protocol::shadowsocks::udp
