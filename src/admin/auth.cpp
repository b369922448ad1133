/*
 * Decides whether an admin request may proceed, from its Authorization header and the recent
 * failures of its client address. Control enters at admission_gate, which asks the limiter for a
 * running lockout, then checks the credentials, then forgets or records the client; an empty
 * result lets the request through and a Response refuses it. The limiter's table is shared state
 * reached only through its lock() method, which also recovers it after a failure inside the lock.
 * Recording a new address in a full table first evicts others.
 */
#include "admin/auth.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <openssl/crypto.h>

#include "core/encoding.hpp"
#include "core/log.hpp"

namespace oxbrow::admin {
namespace {

constexpr const char* kTarget = "oxbrow_admin::server";

bool is_visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// HTTP scheme names ignore case, so "bearer" matches "Bearer". Folding only A to Z keeps the
// result independent of the locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Decoded credentials wiped before their buffer goes back.
struct WipedBytes {
  std::string bytes;
  // OPENSSL_cleanse is not optimized away as a plain memset on a dying buffer could be. Using the
  // capacity also covers bytes beyond the current size.
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.capacity()); }
};

bool check_basic(const http::fields& headers, const config::AdminBasicAuth& basic) {
  const auto credentials = authorization_credentials(headers, "Basic");
  if (!credentials) return false;
  auto decoded = core::base64_decode_strict(*credentials);
  if (!decoded) return false;
  const WipedBytes plain{std::move(*decoded)};
  // The first colon splits the pair, so a password may contain colons but a user name cannot:
  // "a:b:c" gives user "a" and password "b:c".
  const auto colon = plain.bytes.find(':');
  if (colon == std::string::npos) return false;
  const std::string_view text(plain.bytes);
  // Both comparisons run whatever the first one says.
  const bool user_matches = core::constant_time_eq(text.substr(0, colon), basic.user);
  const bool password_matches = core::constant_time_eq(text.substr(colon + 1), basic.password.expose());
  return user_matches & password_matches;
}

// The challenge names both schemes, whichever one is configured.
Response refusal(http::status status, const Request& request) {
  Response response(status, request.version());
  response.set(http::field::www_authenticate, "Bearer, Basic");
  return response;
}

Response unauthorized(const Request& request) {
  Response response = refusal(http::status::unauthorized, request);
  response.set(http::field::content_type, "text/plain");
  response.body() = std::make_shared<const std::string>("unauthorized");
  return response;
}

// Retry-After takes whole seconds, so the truncated remainder gets one added to keep a client from
// returning too early: 29.4 s left gives 30, and 0 s left gives 1. The addition is skipped at the
// maximum, where it would wrap to 0.
Response locked_out(const Request& request, core::Clock::duration remaining) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  const uint64_t seconds = whole < 0 ? 0 : static_cast<uint64_t>(whole);
  const uint64_t retry_after = seconds == std::numeric_limits<uint64_t>::max() ? seconds : seconds + 1;
  Response response = refusal(http::status::too_many_requests, request);
  response.set(http::field::retry_after, std::to_string(retry_after));
  response.set(http::field::content_type, "text/plain");
  response.body() = std::make_shared<const std::string>("too many authentication failures");
  return response;
}

// A missing start counts as over, so a fresh entry opens its window at its first failure. A window
// is already over at exactly AUTH_FAILURE_WINDOW after its start.
bool window_over(const AuthFailureState& state, core::Clock::time_point now) {
  return !state.window_start || now - *state.window_start >= AUTH_FAILURE_WINDOW;
}

// The instant at which the lockout ends still counts as locked, in step with remaining_lockout.
bool locked_out(const AuthFailureState& state, core::Clock::time_point now) {
  return state.locked_until && *state.locked_until >= now;
}

// Makes room for one more address, never at the cost of a lockout while an entry that is not
// locked out can go: first every such entry whose window is over; then, if still full, the one
// with the earliest window start (an absent one counts as now); and when every entry is locked
// out, the one whose lockout ends first. Otherwise a flood of new addresses would erase it.
void evict_for_new_entry(AuthFailureLimiter::Table& table, core::Clock::time_point now) {
  std::erase_if(table, [now](const auto& entry) { return !locked_out(entry.second, now) && window_over(entry.second, now); });
  if (table.size() < AUTH_FAILURE_CAPACITY) return;
  // Pairs compare their first member first, and false sorts before true, so any entry that is not
  // locked out ranks ahead of every locked one; times decide only within each group.
  const auto rank = [now](const AuthFailureState& state) {
    return locked_out(state, now) ? std::pair(true, *state.locked_until) : std::pair(false, state.window_start.value_or(now));
  };
  const auto first_to_go = std::min_element(table.begin(), table.end(), [&rank](const auto& a, const auto& b) {
    return rank(a.second) < rank(b.second);
  });
  table.erase(first_to_go);
}

}  // namespace

// The returned view points into the header's own storage, so it must not outlive or be kept across
// changes to the headers. Everything after the first space is returned untrimmed: two spaces after
// the scheme leave one at the front of the credentials.
std::optional<std::string_view> authorization_credentials(const http::fields& headers, std::string_view scheme) {
  const auto header = headers.find(http::field::authorization);
  if (header == headers.end()) return std::nullopt;
  const std::string_view value = header->value();
  if (!is_visible_ascii_or_tab(value)) return std::nullopt;
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!equals_ignoring_ascii_case(value.substr(0, space), scheme)) return std::nullopt;
  return value.substr(space + 1);
}

bool check_admin_authorization(const http::fields& headers, const config::AdminAuthSettings& auth) {
  // A configured bearer token takes precedence: Basic credentials are then not tried, even if they
  // are configured too. With neither configured, every request fails.
  if (auth.bearer_token) {
    const auto token = authorization_credentials(headers, "Bearer");
    return token && core::constant_time_eq(*token, auth.bearer_token->expose());
  }
  if (auth.basic_auth) return check_basic(headers, *auth.basic_auth);
  return false;
}

AuthFailureLimiter::AuthFailureLimiter(std::shared_ptr<const core::Clock> clock) : clock_(std::move(clock)) {}

core::PoisonMutex<AuthFailureLimiter::Table>::Guard AuthFailureLimiter::lock() {
  auto guard = table_.lock();
  if (guard.poisoned()) {
    OXBROW_WARN(kTarget, "auth failure limiter was poisoned; clearing it: poisoned lock: another task failed inside");
    // A failure inside the lock may have left the table half changed, so all counts and lockouts
    // are dropped. Clearing the poison mark keeps the next caller from emptying the table again.
    guard->clear();
    guard.clear_poison();
  }
  return guard;
}

std::optional<core::Clock::duration> AuthFailureLimiter::remaining_lockout(const boost::asio::ip::address& client) {
  const auto now = clock_->now();
  auto table = lock();
  const auto entry = table->find(client);
  if (entry == table->end() || !entry->second.locked_until) return std::nullopt;
  const auto until = *entry->second.locked_until;
  // At until == now the result is a zero duration, not an empty optional, so the gate still
  // refuses. Expired entries are left in place for eviction or a later failure to deal with.
  if (until < now) return std::nullopt;
  return until - now;
}

void AuthFailureLimiter::record_failure(const boost::asio::ip::address& client) {
  const auto now = clock_->now();
  auto table = lock();
  // Eviction must come before operator[], which inserts a missing address and would grow the table
  // past its capacity. A known address needs no room, so it evicts nobody.
  if (table->size() >= AUTH_FAILURE_CAPACITY && !table->contains(client)) evict_for_new_entry(*table, now);
  AuthFailureState& state = (*table)[client];
  // The window is fixed at the first failure and does not slide with later ones. Opening a new one
  // resets the count but leaves locked_until alone.
  if (window_over(state, now)) {
    state.window_start = now;
    state.failures = 0;
  }
  // The count stops at its maximum, since wrapping to 0 would put it back under the threshold.
  if (state.failures != std::numeric_limits<uint32_t>::max()) ++state.failures;
  // The count stays at the threshold after a lockout ends, so one more failure in the same window
  // locks the client again at once.
  if (state.failures >= AUTH_FAILURE_THRESHOLD) state.locked_until = now + AUTH_LOCKOUT_DURATION;
}

void AuthFailureLimiter::forget(const boost::asio::ip::address& client) { lock()->erase(client); }

std::optional<Response> admission_gate(const Request& request, const config::AdminAuthSettings* auth,
                                       const boost::asio::ip::address& client, AuthFailureLimiter& limiter) {
  // Null settings mean no authentication is asked for, and the limiter is not touched.
  if (auth == nullptr) return std::nullopt;
  // This comes before the credential check, so even correct credentials are refused during a
  // lockout. Such attempts are not recorded and therefore do not prolong it.
  if (const auto remaining = limiter.remaining_lockout(client)) return locked_out(request, *remaining);
  if (check_admin_authorization(request, *auth)) {
    limiter.forget(client);
    return std::nullopt;
  }
  limiter.record_failure(client);
  return unauthorized(request);
}

}  // namespace oxbrow::admin
