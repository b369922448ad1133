#pragma once
// The admission gate of every admin request: the configured bearer token or basic credentials,
// and a per-address table of failures that answers 429 to an address that keeps guessing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>

#include "admin/response.hpp"
#include "config/compiled.hpp"
#include "core/clock.hpp"
#include "core/poison_mutex.hpp"

namespace oxbrow::admin {

inline constexpr std::chrono::seconds AUTH_FAILURE_WINDOW{60};
inline constexpr uint32_t AUTH_FAILURE_THRESHOLD = 5;
inline constexpr std::chrono::seconds AUTH_LOCKOUT_DURATION{30};
inline constexpr std::size_t AUTH_FAILURE_CAPACITY = 4096;

// The text after `scheme` and one space in the first authorization header, unchanged; none
// without the header, with a byte outside tab and 0x20-0x7E, or with another scheme word.
std::optional<std::string_view> authorization_credentials(const http::fields& headers, std::string_view scheme);

// The request carries the configured credentials. With a token, only "Bearer" is accepted.
bool check_admin_authorization(const http::fields& headers, const config::AdminAuthSettings& auth);

struct AuthFailureState {
  std::optional<core::Clock::time_point> window_start;
  std::optional<core::Clock::time_point> locked_until;
  uint32_t failures = 0;
};

// Failures by client IP address (without port), at most AUTH_FAILURE_CAPACITY of them.
class AuthFailureLimiter {
 public:
  using Table = std::unordered_map<boost::asio::ip::address, AuthFailureState>;

  explicit AuthFailureLimiter(std::shared_ptr<const core::Clock> clock);

  // The table's guard; a poisoned table is emptied first, with a warning.
  core::PoisonMutex<Table>::Guard lock();
  std::optional<core::Clock::duration> remaining_lockout(const boost::asio::ip::address& client);
  void record_failure(const boost::asio::ip::address& client);
  // Forgets the address's failures and ends its lockout.
  void forget(const boost::asio::ip::address& client);

 private:
  std::shared_ptr<const core::Clock> clock_;
  core::PoisonMutex<Table> table_;
};

// None when `request` is admitted (`auth` absent, or its credentials match); else the 401 or
// 429 answer. While the address is locked out, its credentials are not judged at all.
std::optional<Response> admission_gate(const Request& request, const config::AdminAuthSettings* auth,
                                       const boost::asio::ip::address& client, AuthFailureLimiter& limiter);

}  // namespace oxbrow::admin
