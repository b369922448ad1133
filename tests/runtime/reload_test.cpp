/*
 * Checks which configuration changes a running service can take over and which need a restart, and
 * what `prepare` and `reload` do with each kind. The comparison tests edit a copy of a base
 * configuration and expect the exact sentence, or none when the change may be applied live. The
 * reload test runs three reloads in a row against one prepared state, so its later generation,
 * pool and metric checks depend on the earlier steps. The remaining tests cover recovery of the
 * probe state after a failed lock holder, the errors of `prepare`, and the values a fresh state
 * starts with.
 */
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "protocol/http/h2/pool.hpp"
#include "runtime/reload.hpp"
#include "runtime/supervisor.hpp"
#include "support/configs.hpp"

namespace oxbrow::runtime {
namespace {

using namespace oxbrow::runtime::testing;

// Two listeners, so that count, order and the second position can be tested, and an admin
// endpoint, so that changing or removing it is a difference.
config::CompiledConfig two_listeners() {
  config::CompiledConfig c;
  c.listeners = {listener("a", "127.0.0.1:1080"), listener("b", "127.0.0.1:1081")};
  c.admin = config::AdminSettings{};
  return c;
}

// The comparison takes the old listeners, two old timeouts and the old admin settings separately,
// but the next configuration whole. This lets the case tables work with two complete
// configurations.
std::optional<std::string> reason_for(const config::CompiledConfig& old, const config::CompiledConfig& next) {
  return restart_required_reason(old.listeners, old.timeouts.handshake, old.timeouts.connect, old.admin, next);
}

TEST(RestartRequired, EachDifferenceHasItsSentence) {
  struct Case {
    std::function<void(config::CompiledConfig&)> change;
    std::string reason;
  };
  // Listeners are compared by position, not looked up by name: swapping the two puts "b" where "a"
  // was and is reported as a name change. Removing the last one is reported as a count change, 2
  // -> 1.
  const std::vector<Case> cases = {
      {[](auto& c) { c.listeners.pop_back(); }, "listener count changed (2 -> 1); restart required"},
      {[](auto& c) { std::swap(c.listeners[0], c.listeners[1]); }, "listener name changed ('a' -> 'b'); restart required"},
      {[](auto& c) { c.listeners[0].bind = "127.0.0.1:2080"; },
       "listener bind address changed for 'a': '127.0.0.1:1080' -> '127.0.0.1:2080'; restart required"},
      {[](auto& c) { c.listeners[1].udp = config::UdpSettings{}; },
       "UDP configuration added for 'b': '127.0.0.1:0'; restart required"},
      {[](auto& c) { c.listeners[0].transparent = config::TransparentSpec{"redir", true}; },
       "transparent proxy enabled for 'a'; restart required"},
      {[](auto& c) { c.listeners[0].unix = config::UnixSocketSpec{"/tmp/s.sock"}; },
       "unix socket added for 'a'; restart required"},
      {[](auto& c) { c.listeners[0].reuse_port = false; }, "listener socket options changed for 'a'; restart required"},
      {[](auto& c) { c.listeners[0].protocols = {core::InboundProtocol::Socks5, core::InboundProtocol::Http}; },
       "listener protocols changed for 'a'; restart required"},
      {[](auto& c) { c.listeners[0].auth = config::AuthConfig{"password", "u", core::SecretString("p"), {}}; },
       "listener auth presence changed for 'a'; restart required"},
      {[](auto& c) { c.listeners[0].tls = config::ListenerTlsSpec{}; },
       "listener TLS presence changed for 'a'; restart required"},
      {[](auto& c) { c.listeners[0].connection_limit = 1; },
       "listener connection_limit/fixed_target/local_bind changed for 'a'; restart required"},
      {[](auto& c) { c.timeouts.connect = config::Duration{5, 0}; }, "timeout configuration changed; restart required"},
      {[](auto& c) { c.admin->bind = "127.0.0.1:9191"; }, "admin endpoint bind configuration changed; restart required"},
      {[](auto& c) { c.admin.reset(); }, "admin endpoint bind configuration changed; restart required"},
      {[](auto& c) {
         // Two differences at once. The timeout is edited first, yet the listener's sentence is
         // expected, because listeners are compared before timeouts and only the first difference
         // found is returned.
         c.timeouts.connect = config::Duration{5, 0};
         c.listeners[1].bind = "127.0.0.1:9";
       },
       "listener bind address changed for 'b': '127.0.0.1:1081' -> '127.0.0.1:9'; restart required"},
  };
  const auto old = two_listeners();
  for (const auto& c : cases) {
    auto next = two_listeners();
    c.change(next);
    EXPECT_EQ(reason_for(old, next), c.reason);
  }
}

TEST(RestartRequired, PairedSettingsCompareTheirMaterial) {
  // Listener "a" starts with every optional part set, so the edits below reach the comparisons of
  // two present values, or the removal sentences, rather than the "added" and "presence changed"
  // ones.
  auto old = two_listeners();
  old.listeners[0].udp = config::UdpSettings{};
  old.listeners[0].auth = config::AuthConfig{"password", "u", core::SecretString("p"), {}};
  old.listeners[0].tls = config::ListenerTlsSpec{"cert", core::SecretString("key"), {}};
  old.listeners[0].unix = config::UnixSocketSpec{"/run/oxbrow/a.sock"};
  old.listeners[0].transparent = config::TransparentSpec{"redir", true};
  struct Case {
    std::function<void(config::CompiledConfig&)> change;
    std::optional<std::string> reason;
  };
  // Two cases expect no reason. The socket path with a doubled and a trailing slash names the same
  // path once it is compared by its parts, and the admin `metrics` switch is not part of the admin
  // bind. The transparent sentence prints only the enabled flags, so a change of protocol alone
  // reads "true -> true".
  const std::vector<Case> cases = {
      {[](auto& c) { c.listeners[0].udp->mode = config::UdpMode::UdpEcho; },
       "UDP listener configuration changed for 'a'; restart required"},
      {[](auto& c) { c.listeners[0].udp->max_datagram_size = 1500; }, "UDP listener limits changed for 'a'; restart required"},
      {[](auto& c) { c.listeners[0].udp->client_pin = false; }, "UDP listener settings changed for 'a'; restart required"},
      {[](auto& c) { c.listeners[0].udp.reset(); }, "UDP configuration removed for 'a'; restart required"},
      {[](auto& c) { c.listeners[0].transparent->protocol = "pf"; },
       "transparent config changed for 'a': enabled true -> true; restart required"},
      {[](auto& c) { c.listeners[0].transparent->enabled = false; },
       "transparent config changed for 'a': enabled true -> false; restart required"},
      {[](auto& c) { c.listeners[0].transparent.reset(); },
       "transparent proxy configuration removed for 'a'; restart required"},
      {[](auto& c) { c.listeners[0].unix->path = "/run//oxbrow/a.sock/"; }, std::nullopt},
      {[](auto& c) { c.listeners[0].unix->path = "/run/oxbrow/b.sock"; },
       "unix socket path changed for 'a': '/run/oxbrow/a.sock' -> '/run/oxbrow/b.sock'; restart required"},
      {[](auto& c) { c.listeners[0].auth->password = core::SecretString("other"); },
       "listener auth material changed for 'a'; restart required"},
      {[](auto& c) { c.listeners[0].tls->cert_pem = "renewed"; }, "listener TLS material changed for 'a'; restart required"},
      {[](auto& c) { c.admin->metrics = false; }, std::nullopt},
  };
  for (const auto& c : cases) {
    auto next = old;
    c.change(next);
    EXPECT_EQ(reason_for(old, next), c.reason);
  }

  // Here the old side has no transparent settings at all. Adding disabled ones is no change,
  // whereas switching existing ones from enabled to disabled, as in the table above, still asks
  // for a restart.
  auto disabled = two_listeners();
  disabled.listeners[0].transparent = config::TransparentSpec{"redir", false};
  EXPECT_EQ(reason_for(two_listeners(), disabled), std::nullopt) << "a disabled transparent table counts as absent";
}

// The value of the first sample line of a family.
std::string metric_value(const std::string& text, const std::string& family) {
  std::size_t at = 0;
  while ((at = text.find(family, at)) != std::string::npos) {
    // The name also turns up in the middle of comment lines of the metrics text, so only a match
    // at the start of a line counts. The match is by prefix: a longer name that begins with
    // `family` and comes earlier would be taken instead.
    const bool line_start = at == 0 || text[at - 1] == '\n';
    const auto end = text.find('\n', at);
    if (line_start) {
      // On a last line without a newline `end` is npos, and the length is then cut to what remains
      // of the text.
      const std::string line = text.substr(at, end - at);
      // The value is what follows the last space, so "oxbrow_reload_total 3" gives "3" and spaces
      // within labels do no harm.
      return line.substr(line.rfind(' ') + 1);
    }
    at = end;
  }
  return "";
}

// The result owns the state. Callers keep it in a local variable for as long as they use a
// reference to that state.
PreparedSupervisor prepared_for(config::CompiledConfig c) {
  auto prepared = prepare(std::make_shared<const config::CompiledConfig>(std::move(c)), std::nullopt, std::nullopt, {});
  EXPECT_TRUE(prepared) << prepared.error().to_string();
  return std::move(*prepared);
}

TEST(Reload, AppliedRejectedAndFailedOutcomes) {
  auto base = one_listener();
  base.upstreams = {upstream("u")};
  base.groups = {group("g", {"u"})};
  auto prepared = prepared_for(base);
  SupervisorState& state = *prepared.state;
  // Kept to compare identity later: an upstream whose settings did not change must be the same
  // object after the reload, not an equal copy.
  const auto old_upstream = state.current_snapshot()->upstreams.at("u");
  // Pooled HTTP/2 connections may lead through upstreams a new configuration dropped: an applied
  // reload lets them go, a refused one keeps them.
  auto& pool = protocol::http::h2_connection_pool();
  protocol::http::H2PoolKey pooled;
  pooled.host = "h2.test";
  pooled.port = 443;
  pool.get_or_insert(pooled);

  // Reloading an identical configuration is still applied, and moves the generation from 0 to 1.
  auto applied = Supervisor::reload(state, base);
  ASSERT_TRUE(std::holds_alternative<ReloadOutcome::Applied>(applied.value));
  EXPECT_EQ(std::get<ReloadOutcome::Applied>(applied.value).generation, 1u);
  EXPECT_EQ(std::get<ReloadOutcome::Applied>(applied.value).upstreams, 1u);
  EXPECT_EQ(state.current_snapshot()->upstreams.at("u"), old_upstream);
  // The admin view holds a snapshot pointer of its own, so a reload has to replace it together
  // with the current snapshot or the admin pages would show the old configuration.
  EXPECT_EQ(state.admin_view_state.load()->snapshot, state.current_snapshot());
  EXPECT_EQ(pool.size(), 0u);
  // Put back because the applied reload emptied the pool. The size of 1 checked at the end then
  // shows that neither the rejected nor the failed reload cleared it.
  pool.get_or_insert(pooled);

  // A changed bind is caught by the restart comparison, so the outcome is `Rejected` with that
  // comparison's sentence.
  auto moved = base;
  moved.listeners[0].bind = "127.0.0.1:1";
  auto rejected = Supervisor::reload(state, moved);
  ASSERT_TRUE(std::holds_alternative<ReloadOutcome::Rejected>(rejected.value));
  EXPECT_EQ(std::get<ReloadOutcome::Rejected>(rejected.value).reason,
            "listener bind address changed for 'a': '127.0.0.1:0' -> '127.0.0.1:1'; restart required");

  auto dangling = base;
  // Rules are not part of the restart comparison, so this configuration gets past it and fails
  // while its snapshot is built. That gives `Failed`, and the "snapshot build:" prefix.
  dangling.rules = {rule_to_group("r", "missing")};
  auto failed = Supervisor::reload(state, dangling);
  ASSERT_TRUE(std::holds_alternative<ReloadOutcome::Failed>(failed.value));
  EXPECT_EQ(std::get<ReloadOutcome::Failed>(failed.value).message,
            "snapshot build: rule 'r' references unknown group 'missing'");
  // Neither refusal leaves a trace in the installed state: the generation is still that of the
  // applied reload, and the dangling rule never reached the router.
  EXPECT_EQ(state.current_snapshot()->generation, 1u);
  EXPECT_TRUE(state.router->load()->rules().empty());
  EXPECT_EQ(pool.size(), 1u);

  const std::string metrics = state.runtime_metrics().render();
  // Every attempt counts towards the total, here one applied, one rejected and one failed.
  // Rejected and failed ones both count as failures, which makes 2 of 3.
  EXPECT_EQ(metric_value(metrics, "oxbrow_reload_total"), "3");
  EXPECT_EQ(metric_value(metrics, "oxbrow_reload_failures_total"), "2");
  EXPECT_EQ(metric_value(metrics, "oxbrow_config_generation"), "1");
}

TEST(Reload, PoisonedProbeStateIsResetWithAWarning) {
  auto c = one_listener();
  c.upstreams = {upstream("u")};
  auto prepared = prepared_for(c);
  SupervisorState& state = *prepared.state;
  try {
    // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned.
    // Throwing after the guard's scope had ended would not.
    auto guard = state.health_probes.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state.health_probes.is_poisoned());
  // The capture has to exist before the reset, since it is the reset that logs the warning.
  core::log::ScopedCapture capture;
  reset_health_probes(state);
  EXPECT_EQ(capture.with_message("health manager state was poisoned; resetting it: poisoned lock: another task failed inside")
                .size(),
            1u);
  EXPECT_FALSE(state.health_probes.is_poisoned());
  EXPECT_TRUE(*state.health_probes.lock()) << "a fresh probe set for the one upstream";
}

TEST(Prepare, RefusesBadBindsDanglingReferencesAndMissingParts) {
  // Binds must be literal addresses. A host name is refused without being looked up, and port
  // 70000 is above 65535; both give the same syntax error.
  for (const std::string bind : {"localhost:8080", "127.0.0.1:70000"}) {
    auto bad = prepare(std::make_shared<const config::CompiledConfig>(one_listener(bind)), std::nullopt, std::nullopt, {});
    ASSERT_FALSE(bad) << bind;
    EXPECT_EQ(bad.error().to_string(), "listener bind error on " + bind + ": invalid socket address syntax");
  }

  auto dangling = one_listener();
  dangling.upstreams = {upstream("u")};
  // The same kind of dangling reference that `reload` reports under "snapshot build:" comes out of
  // `prepare` as a "configuration error:".
  dangling.groups = {group("g", {"nobody"})};
  auto config_error = prepare(std::make_shared<const config::CompiledConfig>(dangling), std::nullopt, std::nullopt, {});
  ASSERT_FALSE(config_error);
  EXPECT_EQ(config_error.error().to_string(), "configuration error: group 'g' references unknown upstream 'nobody'");

  auto with_unix = one_listener("not an address");
  with_unix.listeners[0].unix = config::UnixSocketSpec{"/tmp/x.sock"};
  auto unix_prepared = prepare(std::make_shared<const config::CompiledConfig>(with_unix), std::nullopt, std::nullopt, {});
  EXPECT_TRUE(unix_prepared) << "a Unix listener binds its path, never its bind text";

  auto with_admin = one_listener();
  with_admin.admin = config::AdminSettings{};
  // The listener's own bind is valid here, so the error can only come from the admin endpoint, and
  // it is worded for that endpoint.
  with_admin.admin->bind = "localhost:9090";
  auto admin_refused = prepare(std::make_shared<const config::CompiledConfig>(with_admin), std::nullopt, std::nullopt, {});
  ASSERT_FALSE(admin_refused);
  EXPECT_EQ(admin_refused.error().to_string(), "admin bind error on localhost:9090: invalid socket address syntax");
}

TEST(Prepare, FreshStateIsNotReady) {
  auto c = one_listener();
  c.listeners.push_back(listener("u1"));
  c.listeners.back().udp = config::UdpSettings{};
  // The UDP settings are disabled, yet their global limit of 2048 still sizes the registry, as
  // checked below.
  c.listeners.back().udp->enabled = false;
  c.listeners.back().udp->max_associations_global = 2048;
  auto prepared = prepared_for(c);
  EXPECT_FALSE(prepared.state->ready.load());
  EXPECT_EQ(prepared.state->active_connections.load(), 0u);
  EXPECT_EQ(prepared.state->next_connection_id.load(), 1u);
  EXPECT_EQ(prepared.state->current_snapshot()->generation, 0u);
  EXPECT_EQ(prepared.state->udp_registry->global_limit(), 2048u);
  EXPECT_FALSE(*prepared.state->health_probes.lock()) << "no upstreams, no probe set";
  // The configuration sets no grace period, so this is the default.
  EXPECT_EQ(prepared.shutdown_grace, (config::Duration{30, 0}));
}

}  // namespace
}  // namespace oxbrow::runtime
