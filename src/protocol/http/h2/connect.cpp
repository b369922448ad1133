#include "protocol/http/h2/connect.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "protocol/http/h2/stats.hpp"
#include "core/basic_credentials.hpp"

namespace oxbrow::protocol::http {

namespace net = boost::asio;

namespace {

// The characters of an RFC 3986 authority.
bool authority_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}

bool header_value_ok(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x08 || (c >= 0x0a && c <= 0x1f) || c == 0x7f;
  });
}

// A CONNECT's head: its fields, and the proxy credential apart, as a secret.
struct ConnectHead {
  H2HeaderList fields;
  std::optional<core::SecretString> proxy_authorization;
};

core::Result<ConnectHead, H2ConnectError> connect_head(const core::TargetAddr& target,
                                                       const std::optional<core::HopCredentials>& credentials) {
  std::string authority = h2_connect_authority(target);
  if (authority.empty() || !std::all_of(authority.begin(), authority.end(), authority_char)) {
    return core::unexpected(H2ConnectError::h2("invalid uri character"));
  }
  ConnectHead head;
  head.fields.emplace_back(":method", "CONNECT");
  head.fields.emplace_back(":authority", authority);
  head.fields.emplace_back("host", std::move(authority));
  if (credentials) {
    const core::SecretString encoded =
        core::encode_basic_credentials(credentials->username.expose(), credentials->password.expose());
    std::string value;
    value.reserve(6 + encoded.size());
    value.append("Basic ").append(encoded.expose());
    head.proxy_authorization.emplace(value);
    OPENSSL_cleanse(value.data(), value.size());
    if (!header_value_ok(head.proxy_authorization->expose())) {
      return core::unexpected(H2ConnectError::h2("failed to parse header value"));
    }
  }
  return head;
}

std::string refusal_text(int status) {
  const auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  const std::string_view reason = known == boost::beast::http::status::unknown
                                      ? std::string_view("<unknown status code>")
                                      : std::string_view(boost::beast::http::obsolete_reason(known));
  return fmt::format("CONNECT rejected with status {} {}", status, reason);
}

// Holds a taken stream slot: given back, and the connection taken out of service, unless the
// open succeeds or its caller gave up.
class SlotHold {
 public:
  // `fresh`: the connection was opened for this open.
  SlotHold(std::shared_ptr<PooledH2Connection> connection, std::shared_ptr<H2PoolEntry> entry, bool fresh)
      : connection_(std::move(connection)), entry_(std::move(entry)), fresh_(fresh) {}
  ~SlotHold() { fail(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  void fail() {
    if (!connection_) return;
    connection_->closed.store(true, std::memory_order_release);
    give_back();
  }
  // The caller went away: a fresh connection that has not answered its first request yet goes,
  // since it may never answer; a pooled one stays if its far side still answers.
  void abandon() {
    if (!connection_) return;
    if (fresh_) {
      connection_->closed.store(true, std::memory_order_release);
    } else {
      entry_->probe(connection_);
    }
    give_back();
  }
  std::shared_ptr<PooledH2Connection> keep() { return std::move(connection_); }
  PooledH2Connection& connection() { return *connection_; }

 private:
  void give_back() {
    entry_->release_slot(connection_);
    connection_.reset();
  }

  std::shared_ptr<PooledH2Connection> connection_;
  std::shared_ptr<H2PoolEntry> entry_;
  bool fresh_;
};

// Whether the caller has given up on the open: its wait then ends with operation_aborted. Read
// from the state itself: awaiting anything once cancelled would throw before the slot is settled.
bool caller_gave_up(const net::cancellation_state& state) { return state.cancelled() != net::cancellation_type::none; }

// The response to our request, with the slot given back when the caller gave up waiting for it.
net::awaitable<H2ConnectResponse> await_response(SlotHold& hold, ConnectHead head) {
  H2ConnectResponse response =
      co_await hold.connection().session->request(std::move(head.fields), std::move(head.proxy_authorization));
  if (response.stage == H2ConnectResponse::Stage::Failed && response.error == net::error::operation_aborted &&
      caller_gave_up(co_await net::this_coro::cancellation_state)) {
    hold.abandon();
    throw boost::system::system_error(net::error::operation_aborted);
  }
  co_return response;
}

core::Result<core::BoxedStream, H2ConnectError> finish_open(H2ConnectResponse response, SlotHold& hold,
                                                            const std::shared_ptr<H2PoolEntry>& entry,
                                                            const net::any_io_executor& caller) {
  auto session = hold.connection().session;
  if (response.stage != H2ConnectResponse::Stage::Answered) return core::unexpected(H2ConnectError::from_h2(response.error));
  if (response.status != 200) {
    session->release(response.stream);
    if (response.status == 407) protocol::http::h2_connect_stats().auth_failures.fetch_add(1, std::memory_order_relaxed);
    return core::unexpected(H2ConnectError::h2(refusal_text(response.status)));
  }
  protocol::http::h2_connect_stats().streams_opened.fetch_add(1, std::memory_order_relaxed);
  H2StreamLease lease(hold.keep(), entry);
  return core::BoxedStream(
      std::make_unique<H2ConnectStream>(std::move(session), std::move(response.stream), caller, std::move(lease)));
}

}  // namespace

std::string H2ConnectError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + text_;
    case Kind::H2: return "H2 protocol error: " + text_;
    case Kind::Http: return "HTTP error: " + text_;
    case Kind::PoolExhausted: return "pool exhausted: no connections available and pool at capacity";
    case Kind::DnsRebinding: return "DNS rebinding detected: target resolved to reserved/private address " + text_;
  }
  return text_;
}

std::string H2ConnectError::debug() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({})", text_);
    case Kind::H2: return fmt::format("H2({})", text_);
    case Kind::Http: return fmt::format("Http({})", text_);
    case Kind::PoolExhausted: return "PoolExhausted";
    case Kind::DnsRebinding: return fmt::format("DnsRebinding({})", text_);
  }
  return text_;
}

std::string h2_connect_authority(const core::TargetAddr& target) { return target.to_string(); }

net::awaitable<core::Result<core::BoxedStream, H2ConnectError>> open_h2_connect_stream(
    H2PoolKey key, std::optional<core::HopCredentials> credentials, core::BoxedStream transport,
    core::TargetAddr target, H2ConnectionPool& pool) {
  const net::any_io_executor caller = co_await net::this_coro::executor;
  pool.prune();
  const std::shared_ptr<H2PoolEntry> entry = pool.get_or_insert(key);
  auto head = connect_head(target, credentials);
  credentials.reset();
  if (!head) co_return core::unexpected(std::move(head).error());

  if (auto reused = entry->try_acquire_stream()) {
    SlotHold hold(std::move(reused), entry, false);
    H2ConnectResponse response = co_await await_response(hold, *head);
    // A connection that can open no more streams, or that refused ours or ended before
    // answering it, leaves the open to a new connection over our transport: the request goes
    // once more, there, and a failure there is the caller's.
    if (response.stage == H2ConnectResponse::Stage::Answered || response.stage == H2ConnectResponse::Stage::Failed) {
      co_return finish_open(std::move(response), hold, entry, caller);
    }
  }

  std::optional<core::async::Permit> permit;
  try {
    permit.emplace(co_await entry->opening_semaphore().acquire());
  } catch (const boost::system::system_error&) {
  }
  if (!permit) {
    // The semaphore is never closed here; a caller that gave up is not an exhausted pool.
    if (caller_gave_up(co_await net::this_coro::cancellation_state)) throw boost::system::system_error(net::error::operation_aborted);
    protocol::http::h2_connect_stats().pool_exhausted.fetch_add(1, std::memory_order_relaxed);
    co_return core::unexpected(H2ConnectError::pool_exhausted());
  }
  auto started = H2Session::start(H2Session::Role::Client, std::move(transport), entry->clock());
  if (!started) co_return core::unexpected(H2ConnectError::from_h2(started.error()));
  auto connection = std::make_shared<PooledH2Connection>(*started, entry->now());
  entry->register_connection(connection);
  protocol::http::h2_connect_stats().connections_opened.fetch_add(1, std::memory_order_relaxed);
  entry->ensure_reaper(pool.reaper_executor());
  SlotHold hold(std::move(connection), entry, true);
  H2ConnectResponse response = co_await await_response(hold, std::move(*head));
  co_return finish_open(std::move(response), hold, entry, caller);
}

}  // namespace oxbrow::protocol::http
