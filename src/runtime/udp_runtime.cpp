/*
 * Supplies the UDP side of the listeners in two forms. For SOCKS5 associations it hands out a
 * runtime object that opens a relay socket whenever a client asks for one; for the shadowsocks,
 * echo and fixed-target modes it binds one socket at start and returns a coroutine for the caller
 * to spawn. Associations are entered in the shared registry and spawned on the shared tracker,
 * through which the supervisor closes them and waits for them. The other services end by the
 * shutdown token they are given.
 */
#include "runtime/udp_runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/deadline.hpp"
#include "core/log.hpp"
#include "core/udp_socket.hpp"
#include "protocol/shadowsocks/method.hpp"
#include "protocol/shadowsocks/udp/standalone_shadowsocks.hpp"
#include "protocol/shadowsocks/udp/upstream_flow.hpp"
#include "protocol/socks/udp/relay.hpp"
#include "protocol/socks/udp/upstream_flow.hpp"
#include "udp/flow.hpp"
#include "udp/upstream.hpp"

namespace oxbrow::runtime {
namespace {

namespace net = boost::asio;
namespace socks_udp = protocol::socks::udp;
namespace shadowsocks_udp = protocol::shadowsocks::udp;


constexpr const char* kUdpTarget = "oxbrow_runtime::supervisor::udp_runtime";

bool is_loopback(const net::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6()).is_loopback();
  }
  return ip.is_loopback();
}

// Holds its own copy of the listener's UDP settings, so they stay fixed for its lifetime, while
// the registry, router and statistics are shared through the state.
class ListenerUdpRuntime final : public udp::UdpRuntime {
 public:
  ListenerUdpRuntime(StatePtr state, std::string listener_name, config::UdpSettings settings)
      : state_(std::move(state)), listener_name_(std::move(listener_name)), settings_(std::move(settings)) {}

  net::awaitable<core::Result<udp::UdpAssociation, core::AnyError>> associate(
      std::string_view listener, std::optional<net::ip::tcp::endpoint> peer, std::optional<core::TargetAddr> requested,
      std::optional<std::string> identity, uint64_t) override {
    using Failed = core::Result<udp::UdpAssociation, core::AnyError>;
    auto registry = state_->udp_registry;
    // Registration comes before the socket is opened, so a client refused by the registry costs no
    // socket. In return, a later failure has to remove the entry again.
    auto handle = registry->register_association(listener, settings_.max_associations, identity, peer,
                                                 udp::declared_udp_source(requested));
    if (!handle) co_return Failed(core::unexpected(core::AnyError(handle.error().to_string())));
    auto opened = open_relay_socket(co_await net::this_coro::executor, peer);
    if (!opened) {
      // Without this, an association that never got a socket would stay in the registry and go on
      // being counted.
      registry->remove((*handle)->id());
      co_return Failed(core::unexpected(core::AnyError(opened.error().to_string())));
    }
    auto& [socket, reply] = *opened;
    // Gives the caller the address to report to its client and the token of this association's
    // handle, which is the same handle the relay task receives.
    udp::UdpAssociation association{(*handle)->id(), reply, (*handle)->cancel()};
    // The relay runs on the caller's executor but on the state's tracker, and associate returns
    // without waiting for it. This is what lets the supervisor wait for relays apart from
    // connections.
    state_->udp_association_tracker.spawn(
        co_await net::this_coro::executor,
        socks_udp::serve_udp_association(context_for(listener, std::move(identity)), std::move(socket), *handle));
    co_return association;
  }

  bool udp_enabled() const override { return settings_.enabled; }
  // The registry belongs to the whole state, so the count is not limited to this listener.
  std::size_t active_associations() const override { return state_->udp_registry->len(); }

 private:
  // The relay socket and the address the client is told.
  core::Result<std::pair<udp::UdpSocket, udp::UdpEndpoint>, udp::UdpRelayError> open_relay_socket(
      const net::any_io_executor& executor, const std::optional<net::ip::tcp::endpoint>& peer) const {
    auto socket = core::open_udp_socket(executor, relay_bind(peer));
    if (!socket) return core::unexpected(udp::UdpRelayError::io(socket.error()));
    boost::system::error_code ec;
    // Read after the bind, because with a configured port of 0 only the socket knows the port the
    // system chose.
    const udp::UdpEndpoint local = socket->local_endpoint(ec);
    if (ec) return core::unexpected(udp::UdpRelayError::io(core::IoError::from_error_code(ec)));
    udp::UdpEndpoint reply = local;
    if (settings_.advertise) {
      reply = udp::UdpEndpoint(*settings_.advertise, local.port());
    } else if (local.address().is_unspecified()) {
      if (!peer || !is_loopback(peer->address())) {
        return core::unexpected(udp::UdpRelayError::other(
            "UDP relay requires explicit advertise address when bind is unspecified and client is not loopback"));
      }
      reply = local.address().is_v6() ? udp::UdpEndpoint(net::ip::address_v6::loopback(), local.port())
                                       : udp::UdpEndpoint(net::ip::address_v4::loopback(), local.port());
    }
    return std::pair{std::move(*socket), reply};
  }

  // The bind as written, else the loopback address of the control connection's family.
  udp::UdpEndpoint relay_bind(const std::optional<net::ip::tcp::endpoint>& peer) const {
    if (settings_.bind_written || !peer || !peer->address().is_v6() || peer->address().to_v6().is_v4_mapped()) {
      return settings_.bind;
    }
    return udp::UdpEndpoint(net::ip::address_v6::loopback(), settings_.bind.port());
  }

  std::shared_ptr<const socks_udp::UdpAssociationContext> context_for(std::string_view listener,
                                                                     std::optional<std::string> identity) const {
    auto context = std::make_shared<socks_udp::UdpAssociationContext>();
    context->identity = std::move(identity);
    // Copied into a string, because the relay task goes on after the call that supplied the view
    // has returned.
    context->listener_name = std::string(listener);
    context->idle_timeout = settings_.idle_timeout.to_chrono();
    context->target_idle_timeout = settings_.target_idle_timeout.to_chrono();
    context->max_targets_per_association = settings_.max_targets_per_association;
    context->max_datagram_size = settings_.max_datagram_size;
    context->client_pin = settings_.client_pin;
    context->upstream_connect_timeout = settings_.upstream_connect_timeout.to_chrono();
    context->upstream_udp_bind = settings_.upstream_udp_bind;
    context->router = state_->router;
    context->stats = state_->udp_stats;
    context->registry = state_->udp_registry;
    context->allow_private_egress = settings_.allow_private_egress;
    // A plain pointer that does not keep the clock alive: the state owns it and must outlive each
    // relay using this context.
    context->clock = state_->clock.get();
    context->upstreams = udp_upstream_table();
    return context;
  }

  StatePtr state_;
  std::string listener_name_;
  config::UdpSettings settings_;
};

// The forwarding socket of the fixed-target mode, connected to the target's address.
net::awaitable<std::optional<udp::UdpSocket>> open_forwarding_socket(const udp::UdpEndpoint& target) {
  auto socket = core::open_udp_socket(co_await net::this_coro::executor, {net::ip::address_v4::any(), 0});
  if (!socket) co_return std::nullopt;
  boost::system::error_code ec;
  // Connecting a UDP socket makes the system drop datagrams from any other address, and lets
  // serve_datagrams send without naming a destination.
  socket->connect(target, ec);
  if (ec) co_return std::nullopt;
  co_return std::move(*socket);
}

// Replies that came after their exchange ended belong to no one now.
void discard_late_replies(udp::UdpSocket& forwarding, std::vector<uint8_t>& buffer) {
  // Relies on the socket being non-blocking: once the queue is empty, receive reports an error
  // instead of waiting, and that ends the loop. The contents are overwritten and ignored.
  boost::system::error_code ec;
  while (!ec) forwarding.receive(net::buffer(buffer), 0, ec);
}

net::awaitable<std::optional<udp::UdpEndpoint>> resolve_fixed_target(const core::TargetAddr& target,
                                                                  const core::Clock& clock,
                                                                  const core::Resolver& resolver) {
  // A literal address needs no lookup and so cannot time out.
  if (target.host.is_ip()) co_return udp::UdpEndpoint(target.host.ip(), target.port);
  auto found = co_await core::async::with_timeout(std::chrono::seconds(2),
                                                  resolver.resolve(target.host.domain_name(), target.port), clock);
  // The checks run from the outside in: the time limit passed, the resolver failed, or it found no
  // address. The caller treats all three alike.
  if (!found || !*found || (*found)->empty()) co_return std::nullopt;
  co_return udp::UdpEndpoint((**found).front().address(), (**found).front().port());
}

// Handles one datagram at a time, from request to reply. Having no target means echo: the datagram
// goes back to its sender. With a target, other clients wait in the socket's queue while one
// exchange is open.
net::awaitable<void> serve_datagrams(udp::UdpSocket& socket, std::optional<core::TargetAddr> target,
                                     std::size_t buffer_size, const core::Clock& clock,
                                     const core::Resolver& resolver) {
  std::vector<uint8_t> request(buffer_size);
  std::optional<udp::UdpEndpoint> resolved;
  std::optional<udp::UdpSocket> forwarding;
  if (target) {
    // Looked up once for the life of the service, so a later change of the name's address is not
    // noticed. If the lookup or the socket fails, the service ends without an error.
    resolved = co_await resolve_fixed_target(*target, clock, resolver);
    if (!resolved) co_return;
    forwarding = co_await open_forwarding_socket(*resolved);
    if (!forwarding) co_return;
  }
  std::vector<uint8_t> reply(buffer_size);
  // Names the client of the current exchange. It still does when the reply is sent, because the
  // next receive, which overwrites it, starts only after that.
  udp::UdpEndpoint sender;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(net::buffer(request), sender, net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    if (!forwarding) {
      static_cast<void>(co_await core::send_datagram(socket, std::span<const uint8_t>(request.data(), n), sender));
      continue;
    }
    // Done before the request is sent, when nothing in the queue can be its answer. If the target
    // answered client A twice, the second datagram would otherwise be sent to client B as its
    // reply.
    discard_late_replies(*forwarding, reply);
    // A request that cannot be forwarded is dropped, and its client hears nothing, as is usual
    // with UDP.
    if (!co_await core::send_datagram(*forwarding, std::span<const uint8_t>(request.data(), n), std::nullopt)) continue;
    auto answered = co_await core::async::with_timeout(
        std::chrono::seconds(5), forwarding->async_receive(net::buffer(reply), net::as_tuple(net::use_awaitable)),
        clock);
    if (!answered) {
      // A reply still on its way would reach the next client: take a new port instead.
      forwarding = co_await open_forwarding_socket(*resolved);
      if (!forwarding) co_return;
      continue;
    }
    auto [reply_ec, m] = *answered;
    // A connected UDP socket can report here that the target's port is closed. That costs this one
    // request, and the service goes on.
    if (reply_ec) continue;
    static_cast<void>(co_await core::send_datagram(socket, std::span<const uint8_t>(reply.data(), m), sender));
  }
}

// Owns its configuration and socket, as it runs long after the function that made it has returned.
// A relay that fails is logged at debug level and does not affect other services.
net::awaitable<void> shadowsocks_udp_relay_task(shadowsocks_udp::ShadowsocksUdpServerConfig config,
                                                udp::UdpSocket socket, core::async::CancellationToken shutdown) {
  auto ended =
      co_await shadowsocks_udp::ShadowsocksUdpServer::run(std::move(config), std::move(socket), std::move(shutdown));
  if (!ended) {
    OXBROW_DEBUG("oxbrow_runtime::supervisor", "Shadowsocks UDP relay ended with error",
                 {"error", ended.error().to_string()});
  }
}

core::Result<net::awaitable<void>, SupervisorError> bind_shadowsocks_udp(const StatePtr& state,
                                                                         const config::ListenerSpec& listener,
                                                                         const core::async::CancellationToken& shutdown,
                                                                         const net::any_io_executor& executor) {
  // The shadowsocks table and the method are checked before the socket is opened, so a wrong
  // configuration is reported as such and not as a bind failure.
  if (!listener.shadowsocks) {
    return core::unexpected(SupervisorError::runtime(
        fmt::format("listener '{}' shadowsocks_udp mode requires shadowsocks config", listener.name)));
  }
  auto method = protocol::shadowsocks::parse_method(listener.shadowsocks->method);
  if (!method) {
    return core::unexpected(SupervisorError::runtime(fmt::format("listener '{}' has invalid shadowsocks method '{}': {}",
                                                                 listener.name, listener.shadowsocks->method,
                                                                 method.error().to_string())));
  }
  // Not checked here: the caller must pass a listener with UDP settings, and bind_udp_services
  // skips those without.
  const auto& settings = *listener.udp;
  auto socket = core::open_udp_socket(executor, settings.bind);
  if (!socket) return core::unexpected(SupervisorError::listener_bind(udp::text_of(settings.bind), socket.error()));
  boost::system::error_code ec;
  // The error code is not examined, as the address serves only this log line. It is read from the
  // socket and so shows the real port where 0 was configured.
  OXBROW_INFO(kUdpTarget, fmt::format("shadowsocks UDP relay listening on {} ({})", udp::text_of(socket->local_endpoint(ec)),
                                      listener.name));
  shadowsocks_udp::ShadowsocksUdpServerConfig config;
  config.listener_name = listener.name;
  config.password = listener.shadowsocks->password;
  config.method = *method;
  config.idle_timeout = settings.idle_timeout.to_chrono();
  config.target_idle_timeout = settings.target_idle_timeout.to_chrono();
  config.max_associations_global = settings.max_associations_global;
  config.max_targets_per_association = settings.max_targets_per_association;
  config.max_datagram_size = settings.max_datagram_size;
  config.allow_private_egress = settings.allow_private_egress;
  config.upstream_udp_bind = settings.upstream_udp_bind;
  config.upstream_connect_timeout = settings.upstream_connect_timeout.to_chrono();
  config.router = state->router;
  config.stats = state->udp_stats;
  config.shadowsocks_stats = state->shadowsocks_stats;
  // Borrowed from the state, as in context_for, so the state must outlive the relay.
  config.clock = state->clock.get();
  config.upstreams = udp_upstream_table();
  // An awaitable does not begin until it is awaited or spawned. The socket is bound by now, but no
  // datagram is read until the supervisor spawns the task.
  return shadowsocks_udp_relay_task(std::move(config), std::move(*socket), shutdown);
}

}  // namespace

udp::UdpUpstreamTable udp_upstream_table() {
  // Static, so that a table that merely points at the rows stays valid for everyone who holds it.
  static const udp::UdpUpstreamRow rows[] = {socks_udp::kUdpUpstream, shadowsocks_udp::kUdpUpstream};
  return rows;
}

std::shared_ptr<udp::UdpRuntime> make_listener_udp_runtime(const StatePtr& state, const ListenerContext& listener) {
  const auto& settings = listener.spec.udp;
  // Null means that this listener offers no SOCKS5 associations. Whether UDP is enabled is not
  // tested here; the runtime answers that through udp_enabled.
  if (!settings || settings->mode != config::UdpMode::Socks5UdpAssociate) return nullptr;
  return std::make_shared<ListenerUdpRuntime>(state, listener.name, *settings);
}

net::awaitable<void> udp_socket_loop(udp::UdpSocket socket, std::optional<core::TargetAddr> target,
                                     std::size_t buffer_size, core::async::CancellationToken shutdown,
                                     const core::Clock& clock, const core::Resolver& resolver) {
  using namespace net::experimental::awaitable_operators;
  // The socket lives in this coroutine's frame and serve_datagrams uses it by reference. That
  // holds because the operator returns only when both branches have ended. The clock and resolver
  // are references as well and must outlive the loop.
  co_await (serve_datagrams(socket, std::move(target), buffer_size, clock, resolver) || shutdown.wait_quietly());
}

// The first failure ends the start as a whole. Services collected before it are destroyed
// unstarted, which closes their sockets.
core::Result<std::vector<net::awaitable<void>>, SupervisorError> bind_udp_services(
    const StatePtr& state, const std::vector<config::ListenerSpec>& listeners,
    const core::async::CancellationToken& shutdown, const net::any_io_executor& executor) {
  std::vector<net::awaitable<void>> services;
  for (const auto& listener : listeners) {
    if (!listener.udp || !listener.udp->enabled) continue;
    const auto& settings = *listener.udp;
    if (settings.mode == config::UdpMode::ShadowsocksUdp) {
      auto relay = bind_shadowsocks_udp(state, listener, shutdown, executor);
      if (!relay) return core::unexpected(std::move(relay).error());
      services.push_back(std::move(*relay));
      continue;
    }
    const bool echo = settings.mode == config::UdpMode::UdpEcho;
    // SOCKS5 listeners are skipped because they have no socket at start; ListenerUdpRuntime opens
    // one for each association.
    if (!echo && settings.mode != config::UdpMode::UdpFixedTarget) continue;
    auto socket = core::open_udp_socket(executor, settings.bind);
    if (!socket) return core::unexpected(SupervisorError::listener_bind(udp::text_of(settings.bind), socket.error()));
    // The missing target is what makes the loop echo, so echo mode passes nullopt even where the
    // settings contain a fixed target. max_datagram_size becomes the size of both the request and
    // the reply buffer.
    services.push_back(udp_socket_loop(std::move(*socket), echo ? std::nullopt : settings.fixed_target,
                                       settings.max_datagram_size, shutdown, *state->clock, core::system_resolver()));
  }
  return services;
}

}  // namespace oxbrow::runtime
