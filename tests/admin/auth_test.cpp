/*
 * Checks how admin credentials are judged and how repeated failures lock a client address out. The
 * tests go from the plain credential check, through admission_gate with its HTTP answers, down to
 * the AuthFailureLimiter table and what it evicts when full. All limiter tests run on a
 * ManualClock, so time passes only where a test advances it, and failures recorded in a loop share
 * one instant. The sums in the comments count seconds from the start of a test.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "admin/auth.hpp"
#include "admin/fakes.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"

namespace oxbrow::admin {
namespace {

using namespace std::chrono_literals;
using namespace oxbrow::admin::testing;
using boost::asio::ip::make_address;

// Without a value the header is left out altogether, which is not the same as sending an empty
// one.
Request request_with(std::optional<std::string> authorization) {
  Request request(http::verb::get, "/-/health", 11);
  if (authorization) request.set(http::field::authorization, *authorization);
  return request;
}

std::string basic_header(std::string_view plain) { return "Basic " + core::base64_encode(plain); }

TEST(AdminAuthorization, CredentialsAreJudgedExactly) {
  struct Case {
    const char* name;
    config::AdminAuthSettings auth;
    std::optional<std::string> header;
    bool admitted;
  };
  // The password runs from the first colon to the end: "admin:p:w:" is user "admin" with password
  // "p:w:". After a scheme word exactly one space is dropped, so two spaces leave the token "
  // t0k", which does not match. The case with the byte \x01 sends exactly the configured token and
  // is still refused.
  const Case cases[] = {
      {"bearer", bearer("t0k"), "Bearer t0k", true},
      {"scheme word in any case", bearer("t0k"), "bEaReR t0k", true},
      {"two spaces start the token with one", bearer("t0k"), "Bearer  t0k", false},
      {"no header", bearer("t0k"), std::nullopt, false},
      {"no space", bearer("t0k"), "Bearer", false},
      {"byte outside the visible range", bearer("t0k\x01"), "Bearer t0k\x01", false},
      {"basic refused while a token is set", bearer("t0k"), basic_header("t0k:t0k"), false},
      {"basic", basic("admin", "pw"), basic_header("admin:pw"), true},
      {"password with colons", basic("admin", "p:w:"), basic_header("admin:p:w:"), true},
      {"wrong user", basic("admin", "pw"), basic_header("root:pw"), false},
      {"empty password", basic("admin", "pw"), basic_header("admin:"), false},
      {"no colon", basic("admin", "pw"), basic_header("adminpw"), false},
      {"padding missing", basic("ab", "c"), "Basic YWI6Yw", false},
      {"white space in base64", basic("admin", "pw"), "Basic YWRta W46cHc=", false},
      {"bearer refused for basic", basic("admin", "pw"), "Bearer admin:pw", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_admin_authorization(request_with(c.header), c.auth), c.admitted) << c.name;
  }
}

// A limiter, one client address and one accepted token, with attempt as the only step. The limiter
// is built from clock, so clock has to be declared before it.
struct Gate {
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  AuthFailureLimiter limiter{clock};
  config::AdminAuthSettings auth = bearer("right");
  boost::asio::ip::address client = make_address("127.0.0.1");

  // 0 when admitted, else the status; `retry_after` gets the header when there is one.
  unsigned attempt(const std::string& token, std::string* retry_after = nullptr) {
    // Each attempt goes through the whole gate, so a wrong token is also recorded against client
    // in the limiter.
    auto refused = admission_gate(request_with("Bearer " + token), &auth, client, limiter);
    if (!refused) return 0;
    EXPECT_EQ(refused->at(http::field::www_authenticate), "Bearer, Basic");
    // at throws when the field is absent, so a caller passes retry_after only where it expects the
    // header, as with a 429.
    if (retry_after != nullptr) *retry_after = std::string(refused->at(http::field::retry_after));
    return refused->result_int();
  }
};

// One address failing every second from 0 s, as the lockout rules play out.
TEST(AdmissionGate, FailuresLockAnAddressOutAndTheWindowRenews) {
  Gate gate;
  // Failures fall at 0, 1, 2, 3 and 4 s. The fifth still gets a 401, because the lockout it starts
  // applies from the next attempt on. The loop leaves the clock at 5 s.
  for (int second = 0; second <= 4; ++second) {
    EXPECT_EQ(gate.attempt("wrong"), 401u) << second;
    gate.clock->advance(1s);
  }
  std::string retry;
  // The refused attempts at 5 s and 34 s do not prolong the lockout: the header counts down from
  // 30 to 1 between them, and at 35 s a token is judged again.
  EXPECT_EQ(gate.attempt("wrong", &retry), 429u);
  EXPECT_EQ(retry, "30");
  gate.clock->advance(29s);  // 34 s: the last second of the lockout
  EXPECT_EQ(gate.attempt("wrong", &retry), 429u);
  EXPECT_EQ(retry, "1");
  gate.clock->advance(1s);  // 35 s: the sixth failure of the window locks again at once
  EXPECT_EQ(gate.attempt("wrong"), 401u);
  gate.clock->advance(1s);
  EXPECT_EQ(gate.attempt("wrong", &retry), 429u);
  EXPECT_EQ(retry, "30");
  gate.clock->advance(30s);  // 66 s: a new window
  EXPECT_EQ(gate.attempt("wrong"), 401u);
  // The second 401 in a row shows that the count began again. Had the old count gone on, the
  // failure at 66 s would have locked the address and this attempt would get a 429.
  gate.clock->advance(1s);
  EXPECT_EQ(gate.attempt("wrong"), 401u);
}

TEST(AdmissionGate, CredentialsAreNotJudgedDuringALockout) {
  Gate gate;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gate.attempt("wrong"), 401u);
  // The answer is the same as for a wrong token, so a locked-out client cannot learn from it
  // whether its guess was right.
  EXPECT_EQ(gate.attempt("right"), 429u) << "a correct guess during the lockout is refused";
  gate.clock->advance(AUTH_LOCKOUT_DURATION + 1s);
  EXPECT_EQ(gate.attempt("right"), 0u);
  // With the count cleared by the admission, it takes five failures to lock again: this one, the
  // three in the loop and the one after it. The sixth attempt gets the 429.
  EXPECT_EQ(gate.attempt("wrong"), 401u) << "admission forgot the earlier failures";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gate.attempt("wrong"), 401u);
  EXPECT_EQ(gate.attempt("wrong"), 401u);
  EXPECT_EQ(gate.attempt("wrong"), 429u);
}

TEST(AdmissionGate, AddressesAreCountedApartAndWithoutAuthNothingIsRecorded) {
  Gate gate;
  for (int i = 0; i < 5; ++i) gate.attempt("wrong");
  // The first address is locked out by now, so a 401 instead of a 429 means that the IPv4-mapped
  // IPv6 form has a count of its own.
  gate.client = make_address("::ffff:127.0.0.1");
  EXPECT_EQ(gate.attempt("wrong"), 401u) << "the mapped form is another address";
  // Null settings mean that no authentication is configured: the request passes without a header,
  // and the table keeps just the two addresses that failed.
  EXPECT_FALSE(admission_gate(request_with(std::nullopt), nullptr, gate.client, gate.limiter));
  EXPECT_EQ(gate.limiter.lock()->size(), 2u);
}

TEST(AuthFailureLimiter, AFullTableEvictsOldWindowsFirstThenTheOldest) {
  auto clock = std::make_shared<core::ManualClock>();
  AuthFailureLimiter limiter(clock);
  // Different values of n give different addresses, so each one takes an entry of its own.
  const auto v4 = [](uint32_t n) { return boost::asio::ip::address(boost::asio::ip::address_v4(0x0A000000u + n)); };
  limiter.record_failure(v4(0));
  clock->advance(AUTH_FAILURE_WINDOW);
  limiter.record_failure(v4(1));
  clock->advance(1s);
  // Together with v4(0) and v4(1) this fills the table to exactly AUTH_FAILURE_CAPACITY entries,
  // so the next new address forces an eviction.
  for (uint32_t i = 2; i < AUTH_FAILURE_CAPACITY; ++i) limiter.record_failure(v4(i));
  limiter.record_failure(v4(AUTH_FAILURE_CAPACITY));
  {
    // The block ends the guard's life, so the table is unlocked before the next record_failure.
    auto table = limiter.lock();
    EXPECT_EQ(table->size(), AUTH_FAILURE_CAPACITY);
    EXPECT_FALSE(table->contains(v4(0))) << "its window was over";
  }
  clock->advance(1s);
  // No window is over this time: that of v4(1) is two seconds old and the others are younger. The
  // choice therefore falls to the earliest start.
  limiter.record_failure(v4(AUTH_FAILURE_CAPACITY + 1));
  auto table = limiter.lock();
  EXPECT_EQ(table->size(), AUTH_FAILURE_CAPACITY);
  EXPECT_TRUE(table->contains(v4(AUTH_FAILURE_CAPACITY + 1)));
  EXPECT_FALSE(table->contains(v4(1))) << "the earliest window went";
}

// A flood of failures from new addresses must not erase a lockout, neither through the sweep
// of windows that are over (a lockout may outlast its window) nor by taking the oldest window.
TEST(AuthFailureLimiter, AFloodOfNewAddressesLeavesALockoutInPlace) {
  struct Case {
    std::string label;
    std::chrono::seconds before_fifth;  // from the first failure to the one that locks
    std::chrono::seconds before_flood;  // from then to the flood
  };
  // In the first case all five failures come at 0 s and the flood at 1 s. In the second the fifth
  // failure comes at 59 s, still inside the window, and the flood at 61 s, when the window is over
  // but the lockout is two seconds old.
  const std::vector<Case> cases = {
      {"the oldest window", 0s, 1s},
      {"a window that is over", 59s, 2s},
  };
  const auto v4 = [](uint32_t n) { return boost::asio::ip::address(boost::asio::ip::address_v4(0x0A000000u + n)); };
  const auto locked = make_address("192.0.2.1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto clock = std::make_shared<core::ManualClock>();
    AuthFailureLimiter limiter(clock);
    for (int i = 0; i < 4; ++i) limiter.record_failure(locked);
    clock->advance(c.before_fifth);
    limiter.record_failure(locked);
    clock->advance(c.before_flood);
    // The locked address holds one entry, so the flood brings the total to five more than the
    // capacity and forces five evictions, each of which has to pass the lockout by.
    for (uint32_t i = 0; i < AUTH_FAILURE_CAPACITY + 4; ++i) limiter.record_failure(v4(i));
    EXPECT_EQ(limiter.lock()->size(), AUTH_FAILURE_CAPACITY);
    // The exact remainder also shows that the flood did not restart or shorten the lockout.
    EXPECT_EQ(limiter.remaining_lockout(locked), AUTH_LOCKOUT_DURATION - c.before_flood);
  }
}

TEST(AuthFailureLimiter, WhenEveryEntryIsLockedOutTheLockoutEndingFirstGoes) {
  auto clock = std::make_shared<core::ManualClock>();
  AuthFailureLimiter limiter(clock);
  const auto v4 = [](uint32_t n) { return boost::asio::ip::address(boost::asio::ip::address_v4(0x0A000000u + n)); };
  // Five failures lock a new address out. An address that already has one failure in its window
  // needs only four more.
  const auto lock_out = [&](const boost::asio::ip::address& client, int failures) {
    for (int i = 0; i < failures; ++i) limiter.record_failure(client);
  };
  // The oldest window, with the latest lockout.
  const auto oldest = make_address("192.0.2.1");
  const auto ends_first = make_address("192.0.2.2");
  limiter.record_failure(oldest);
  clock->advance(1s);
  lock_out(ends_first, 5);
  clock->advance(1s);
  for (uint32_t i = 0; i < AUTH_FAILURE_CAPACITY - 2; ++i) lock_out(v4(i), 5);
  // The clock goes from 2 s to 20 s, so oldest is locked 19 seconds after ends_first although its
  // window began first. At 21 s the lockouts are all still running, so the newcomer finds no
  // unlocked entry to replace.
  clock->advance(18s);
  lock_out(oldest, 4);
  clock->advance(1s);
  limiter.record_failure(make_address("192.0.2.3"));
  auto table = limiter.lock();
  EXPECT_EQ(table->size(), AUTH_FAILURE_CAPACITY);
  EXPECT_TRUE(table->contains(make_address("192.0.2.3")));
  EXPECT_TRUE(table->contains(oldest));
  EXPECT_FALSE(table->contains(ends_first));
}

TEST(AuthFailureLimiter, APoisonedTableIsClearedWithAWarning) {
  auto clock = std::make_shared<core::ManualClock>();
  AuthFailureLimiter limiter(clock);
  for (int i = 0; i < 5; ++i) limiter.record_failure(make_address("127.0.0.1"));
  try {
    // The exception unwinds past a live guard, and that is what poisons the lock.
    auto guard = limiter.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  core::log::ScopedCapture capture;
  // Five failures had locked this address out, so an empty answer means that the table was
  // cleared.
  EXPECT_FALSE(limiter.remaining_lockout(make_address("127.0.0.1")));
  EXPECT_EQ(capture.sink().with_message("auth failure limiter was poisoned; clearing it: poisoned lock: another task "
                                        "failed inside")
                .size(),
            1u);
  // The second call adds no event, so clearing the table also took the poison mark away.
  EXPECT_FALSE(limiter.remaining_lockout(make_address("127.0.0.1")));
  EXPECT_EQ(capture.sink().events().size(), 1u);
}

}  // namespace
}  // namespace oxbrow::admin
