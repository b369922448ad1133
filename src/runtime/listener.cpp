/*
 * Supplies the steps around an accept: building the settings a listener's connections share,
 * granting a connection its slot, and slowing down after a failed accept. The context is filled in
 * once and handed out as const, so connections can share it without copying. Its semaphore is
 * sized from the same limit that the refusal event reports.
 */
#include "runtime/listener.hpp"

#include <chrono>
#include <optional>

#include "core/log.hpp"
#include "server/inbound_table.hpp"

namespace oxbrow::runtime {

namespace net = boost::asio;

namespace {

constexpr const char* kTarget = "oxbrow_runtime::supervisor";

// These errors concern a single connection or an interrupted wait, so the next accept can be tried
// at once.
bool is_transient(const boost::system::error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::would_block || ec == net::error::try_again ||
         ec == net::error::interrupted;
}

}  // namespace

std::optional<core::async::Permit> admit_connection(core::async::Semaphore& slots, const ListenerContext& listener,
                                                    std::string_view dropping) {
  // Does not wait for a slot: the connection is already accepted, and an empty result leaves the
  // caller to close it.
  auto permit = slots.try_acquire();
  if (!permit) OXBROW_DEBUG(kTarget, dropping, {"listener", listener.name}, {"limit", listener.connection_limit});
  return permit;
}

net::awaitable<void> handle_accept_error(std::string_view label, const boost::system::error_code& error,
                                        const core::Clock& clock) {
  // A lasting error such as running out of descriptors would fail again immediately; the pause
  // holds one loop to about ten attempts and log lines a second. `label` and `error` are used
  // after the suspension, so the caller must keep them alive until this completes.
  if (!is_transient(error)) co_await clock.sleep_for(std::chrono::milliseconds(100));
  OXBROW_ERROR(kTarget, std::string(label) + " accept error: " + core::IoError::from_error_code(error).to_string());
}

std::shared_ptr<const ListenerContext> make_listener_context(std::size_t index, const config::ListenerSpec& spec,
                                                             const std::optional<StartOptions>& options,
                                                             const core::async::CancellationToken& listener_token,
                                                             std::shared_ptr<protocol::shadowsocks::ShadowsocksStats> shadowsocks_stats) {
  auto context = std::make_shared<ListenerContext>();
  context->index = index;
  context->name = spec.name;
  context->bind = spec.bind;
  auto accept = std::make_shared<server::AcceptSettings>();
  accept->protocols = spec.protocols;
  accept->fixed_target = spec.fixed_target;
  // With another auth type, or none, `accept->auth` keeps its default value. A missing username or
  // password becomes an empty string instead of failing here.
  if (spec.auth && spec.auth->type == "password") {
    core::SecretString user(spec.auth->username.value_or(""));
    core::SecretString password = spec.auth->password.value_or(core::SecretString());
    // Unix clients all share one address: remembering one would admit every other.
    accept->auth = options && options->auth_reuse && !spec.unix
                       ? inbound::ListenerAuth::credentials_with_reuse(std::move(user), std::move(password),
                                                                     options->auth_reuse)
                       : inbound::ListenerAuth::credentials(std::move(user), std::move(password));
  }
  const server::AcceptorParts parts{std::move(shadowsocks_stats)};
  for (const server::InboundRow& row : server::inbound_table()) {
    // Two filters apply: a row may have no factory, and a factory may return nothing for this
    // spec. The acceptors that remain keep the table's order.
    if (!row.make_acceptor) continue;
    if (auto acceptor = row.make_acceptor(spec, parts)) accept->acceptors.emplace_back(row.protocol, std::move(acceptor));
  }
  context->accept = std::move(accept);
  // The default replaces only an absent limit, so a configured 0 stays 0. With a limit of 2, a
  // third connection gets no permit while two are held.
  context->connection_limit = spec.connection_limit.value_or(kDefaultConnectionLimit);
  context->connection_slots = std::make_shared<core::async::Semaphore>(context->connection_limit);
  context->spec = spec;
  context->token = listener_token;
  return context;
}

}  // namespace oxbrow::runtime
