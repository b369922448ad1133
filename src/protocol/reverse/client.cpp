/*
 * Keeps one tunnel session at a time running towards a reverse server. run() builds the TLS
 * configuration once and then loops: run_session() dials the control connection, open_control()
 * secures and authenticates it, and serve_stream() asks the route policy for a target, dials it
 * and relays. The control stream is moved from step to step, so an error return at any of them
 * also drops it. Outcomes travel up as values, and run() turns them into either an immediate
 * redial or a wait taken from Backoff. Telemetry is optional and is tested for null before each
 * use.
 */
#include "protocol/reverse/client.hpp"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/dial.hpp"
#include "core/log.hpp"
#include "core/stream_io.hpp"
#include "core/target_addr.hpp"
#include "protocol/reverse/control_auth.hpp"
#include "protocol/reverse/liveness.hpp"
#include "protocol/reverse/relay.hpp"
#include "protocol/reverse/timed.hpp"
#include "tls/handshake.hpp"

namespace oxbrow::protocol::reverse {
namespace {

namespace net = boost::asio;

constexpr const char* kTarget = "oxbrow_protocol_reverse::client";
constexpr std::uint64_t kDefaultTargetConnectMs = 30000;

std::string state_name(TunnelState state) { return std::string(to_string(state)); }

}  // namespace

core::IoError io_error_of(const core::ConnectError& error) {
  // An I/O error inside the connect error is copied out as it is; only errors without one are
  // turned into text below.
  if (const auto* io = error.io_error()) return *io;
  // Worded as a connect by name reports a name without any address.
  if (error.kind() == core::ConnectError::Kind::Dns && error.message() == core::kNoAddressesFound) {
    return core::IoError::custom("could not resolve to any address");
  }
  return core::IoError::custom(error.to_string());
}

// `target` is taken by value so that it lives in the coroutine frame; `resolver` is only
// referenced and must outlive the await. For a Unix socket `host` is the path and the port is
// ignored. No time limit is set here: serve_stream() puts one round the call.
net::awaitable<core::Result<core::BoxedStream, core::ConnectError>> dial_target(RouteTarget target,
                                                                                 const core::Resolver& resolver) {
  if (!target.unix_socket) {
    co_return co_await core::dial_tcp(core::TargetAddr::from_endpoint(target.host, target.port), core::DialOptions{},
                                      resolver);
  }
  auto connected = co_await core::dial_unix(target.host);
  if (!connected) co_return core::unexpected(core::ConnectError::io(std::move(connected).error()));
  co_return std::move(*connected);
}

core::Result<RouteTarget, std::string> DefaultTarget::resolve() const {
  if (!host_ || !port_) return core::unexpected(std::string("no default target configured"));
  // `unix_socket` keeps its default of false, so this policy leads to TCP targets only.
  return RouteTarget{*host_, *port_};
}

// `current_` starts from the already raised `initial_`, which relies on the order of the member
// declarations. Raising `max_` as well keeps grow() from bringing the delay down to zero.
Backoff::Backoff(std::uint64_t initial_ms, std::uint64_t max_ms) noexcept
    : initial_(std::max<std::uint64_t>(initial_ms, 1)), max_(std::max<std::uint64_t>(max_ms, 1)), current_(initial_) {}

// With the default 1000 and 30000 the waits run 1000, 2000, 4000, 8000, 16000, then 30000, because
// 32000 is cut to the maximum, and stay there until reset().
void Backoff::grow() noexcept {
  // Doubling a value above half the range would wrap round to a small delay, so it saturates first
  // and is then capped.
  const std::uint64_t doubled = current_ > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : current_ * 2;
  current_ = std::min(doubled, max_);
}

// The settings are checked before any certificate is loaded, so a missing name or half a key pair
// is reported as a configuration error rather than a TLS one.
core::Result<ClientTls, ReverseError> build_client_tls(const ReverseClientTlsSettings& settings) {
  if (settings.server_name.empty()) {
    return core::unexpected(ReverseError::invalid_config("reverse client TLS requires a server_name for SNI/verification"));
  }
  if (!tls::is_acceptable_server_name(settings.server_name)) {
    return core::unexpected(ReverseError::invalid_config(
        "reverse client TLS has an invalid server_name '" + settings.server_name + "'"));
  }
  // True when exactly one of the two is present; both or neither pass.
  if (settings.client_cert.has_value() != settings.client_key.has_value()) {
    return core::unexpected(ReverseError::invalid_config("reverse client mTLS requires both client certificate and key"));
  }
  tls::TlsClientOptions options;
  // A configured CA takes the place of the built-in roots and is not added to them.
  if (settings.ca) {
    auto roots = tls::load_root_store(*settings.ca);
    if (!roots) return core::unexpected(ReverseError::tls("invalid client CA: " + roots.error().to_string()));
    options.roots = std::move(*roots);
  } else {
    options.roots = tls::builtin_root_store();
  }
  if (settings.client_cert) {
    // The key can be dereferenced without a test because the pair check above has ruled out a
    // certificate without one.
    options = std::move(options).with_client_identity(*settings.client_cert, settings.client_key->expose());
  }
  auto config = tls::build_tls_client_config(std::move(options));
  if (!config) return core::unexpected(ReverseError::tls("invalid client TLS config: " + config.error().to_string()));
  return ClientTls{*config, settings.server_name};
}

// `policy_` reads `settings_`, not the moved-from parameter, so `settings_` must stay declared
// before it. The clock and resolver are kept as pointers and must outlive the client.
ReverseClient::ReverseClient(ReverseClientSettings settings, const core::Clock& clock, const core::Resolver& resolver)
    : settings_(std::move(settings)),
      clock_(&clock),
      resolver_(&resolver),
      policy_(std::make_shared<DefaultTarget>(settings_.default_target_host, settings_.default_target_port)) {}

net::awaitable<core::Result<void, ReverseError>> ReverseClient::run() {
  std::optional<ClientTls> tls;
  if (settings_.tls) {
    // Built outside the loop because the same settings would fail the same way on each attempt;
    // the error goes to the caller instead of being retried.
    auto built = build_client_tls(*settings_.tls);
    if (!built) co_return core::unexpected(built.error());
    // Both halves are tested because open_control() sends nothing when one is missing. Loopback is
    // exempt, as that traffic does not leave the host.
    tls = std::move(*built);
  } else if (settings_.auth_username && settings_.auth_password && !is_loopback(settings_.server_addr)) {
    OXBROW_WARN(kTarget, "reverse client credentials travel in clear text; configure TLS for the control connection",
                {"server", endpoint_text(settings_.server_addr)});
  }
  Backoff backoff(settings_.reconnect_initial, settings_.reconnect_max);
  for (;;) {
    const auto started = clock_->now();
    auto session = co_await run_session(tls);
    if (session) {
      if (telemetry_) record_state_time(*telemetry_, TunnelState::Ready, elapsed_ms(*clock_, started));
      backoff.reset();
      OXBROW_DEBUG(kTarget, "session ended, reconnecting immediately");
      continue;
    }
    if (telemetry_) {
      ++telemetry_->session_failures_total;
      record_state_time(*telemetry_, TunnelState::Connecting, elapsed_ms(*clock_, started));
    }
    OXBROW_WARN(kTarget, "session failed, reconnecting", {"error", session.error().to_string()},
                {"backoff_ms", backoff.current_ms()});
    // The sleep comes before grow(), so the first failure after a clean session waits the initial
    // delay and only the next one waits longer.
    co_await clock_->sleep_for(std::chrono::milliseconds(backoff.current_ms()));
    backoff.grow();
  }
}

net::awaitable<core::Result<void, ReverseError>> ReverseClient::run_session(const std::optional<ClientTls>& tls) {
  const auto started = clock_->now();
  auto dialled = co_await core::dial_tcp(core::TargetAddr{core::TargetHost(settings_.server_addr.address()),
                                                          settings_.server_addr.port()},
                                         core::DialOptions{}, *resolver_);
  if (!dialled) co_return core::unexpected(ReverseError::io(io_error_of(dialled.error())));
  core::BoxedStream control = std::move(*dialled);
  probe_waiting_end(control, settings_.keepalive);
  if (telemetry_) record_state_time(*telemetry_, TunnelState::Connecting, elapsed_ms(*clock_, started));
  OXBROW_INFO(kTarget, "connected to reverse server", {"server", endpoint_text(settings_.server_addr)},
              {"state", state_name(TunnelState::Connecting)});
  // The limit covers TLS, the credentials and the acknowledgement together, but not the TCP dial
  // above. The result has two layers: an empty outer value means the time ran out, an inner error
  // means the handshake itself failed.
  auto opened = co_await within_limit(settings_.handshake_timeout, open_control(std::move(control), tls), *clock_);
  if (!opened) {
    co_return core::unexpected(ReverseError::io(core::IoError::custom("reverse control handshake timed out")));
  }
  if (!*opened) co_return core::unexpected(opened->error());
  control = std::move(**opened);
  if (telemetry_) ++telemetry_->streams_started_total;
  const auto stream_started = clock_->now();
  auto result = co_await serve_stream(std::move(control));
  if (telemetry_) {
    record_state_time(*telemetry_, TunnelState::Ready, elapsed_ms(*clock_, stream_started));
    ++telemetry_->streams_finished_total;
  }
  co_return result;
}

net::awaitable<core::Result<core::BoxedStream, ReverseError>> ReverseClient::open_control(
    core::BoxedStream control, const std::optional<ClientTls>& tls) {
  if (tls) {
    auto secured = co_await tls::connect_tls(tls->config, std::move(control), tls->server_name);
    if (!secured) {
      const std::string text = "reverse control TLS handshake failed: " + secured.error().to_string();
      if (telemetry_) record_error(*telemetry_, text);
      co_return core::unexpected(ReverseError::tls(text));
    }
    control = std::move(*secured);
  }
  // Taken after TLS, so the authenticating time holds only the credential write and the wait for
  // the answer.
  const auto auth_started = clock_->now();
  const bool sends_credentials = settings_.auth_username && settings_.auth_password;
  if (sends_credentials) {
    // A named local, because the write uses its buffer while the coroutine is suspended. User `u`
    // with password `p` gives `u:p` and a newline.
    core::SecretString line(*settings_.auth_username + ":" + std::string(settings_.auth_password->expose()) + "\n");
    auto written = co_await core::write_all(control, net::buffer(line.expose().data(), line.size()), "write zero");
    if (!written) co_return core::unexpected(ReverseError::io(written.error()));
  }
  // The acknowledgement is awaited even when no credentials were sent. An error, an end of stream
  // and a byte are three separate outcomes, and any byte other than kAuthRejected counts as
  // acceptance.
  auto ack = co_await core::read_byte(control);
  if (!ack) co_return core::unexpected(ReverseError::io(ack.error()));
  if (!*ack) co_return core::unexpected(ReverseError::io(core::IoError::custom(std::string(core::kEarlyEof))));
  if (**ack == kAuthRejected) co_return core::unexpected(ReverseError::authentication_failed());
  if (telemetry_) record_state_time(*telemetry_, TunnelState::Authenticating, elapsed_ms(*clock_, auth_started));
  if (sends_credentials) OXBROW_INFO(kTarget, "authentication successful", {"state", state_name(TunnelState::Authenticating)});
  co_return std::move(control);
}

net::awaitable<core::Result<void, ReverseError>> ReverseClient::serve_stream(core::BoxedStream control) {
  // Resolved anew for each session, so a policy may answer differently next time. A refusal ends
  // the session as a failure, which makes run() wait before it dials again.
  auto target = policy_->resolve();
  if (!target) {
    // The service's route policy words its refusal "route rejected: {reason}" itself.
    OXBROW_WARN(kTarget, "route resolution rejected, dropping control channel", {"reason", target.error()});
    if (telemetry_) record_error(*telemetry_, target.error());
    co_return core::unexpected(ReverseError::invalid_config(target.error()));
  }
  const std::string target_text = target->host + ":" + std::to_string(target->port);
  const std::uint64_t limit_ms = settings_.target_connect_timeout == 0 ? kDefaultTargetConnectMs : settings_.target_connect_timeout;
  // An empty outer value means the limit ran out, an inner error means the dial failed; both are
  // folded into one I/O error below.
  auto connected = co_await within(std::chrono::milliseconds(limit_ms), dial_target(*target, *resolver_), *clock_);
  if (!connected || !*connected) {
    core::IoError error = connected ? io_error_of(connected->error())
                                    : core::IoError::custom("target connect timed out: " + target_text);
    if (connected) {
      OXBROW_WARN(kTarget, "failed to connect to target", {"target", target_text}, {"error", error.to_string()});
    } else {
      OXBROW_WARN(kTarget, "target connect timed out", {"target", target_text});
    }
    if (telemetry_) record_error(*telemetry_, "target connect failed: " + error.to_string());
    co_return core::unexpected(ReverseError::io(std::move(error)));
  }
  OXBROW_INFO(kTarget, "connected to target, relaying", {"target", target_text}, {"state", state_name(TunnelState::Ready)});
  // The control connection is the first side and the target the second; the fields of `traffic`
  // tested below depend on this argument order.
  const auto traffic = co_await relay_bidirectional(carry_stream_on_first_bytes(std::move(control)),
                                                    std::move(**connected),
                                                    idle_limit_from_ms(settings_.heartbeat_interval), *clock_);
  // A target that ended before any external client came ends the control connection's side, and
  // the server lets such a connection go at once: redialling at once would only repeat that in a
  // spin, so the next session waits as after a failure.
  if (traffic.second_ended_first && traffic.from_first == 0 && !traffic.first_went_idle) {
    co_return core::unexpected(ReverseError::connection_closed());
  }
  // The other endings count as a clean session, so run() resets the back-off and redials without a
  // wait.
  co_return core::Result<void, ReverseError>{};
}

}  // namespace oxbrow::protocol::reverse
