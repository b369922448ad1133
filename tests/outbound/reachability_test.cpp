/*
 * Runs check_reachability to completion against real loopback sockets, with a scripted resolver
 * supplying the addresses. The first test walks through outcomes: reached, refused, lookup failed,
 * no address and a zero bound. The second swaps in a manual clock, so an hour-long lookup and a
 * three-second timeout pass without real waiting and can be measured exactly.
 */
#include "outbound/reachability.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/run_here.hpp"
#include "core/clock.hpp"
#include "support/loopback.hpp"

namespace oxbrow::outbound {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;
using Kind = FirstHopUnreached::Kind;

tcp::endpoint loopback(const char* ip, uint16_t port) { return tcp::endpoint(net::ip::make_address(ip), port); }

// Answers from a script, each lookup recorded; a lookup may move a manual clock on, as a slow
// resolver would.
class ScriptedResolver final : public core::Resolver {
 public:
  // A host missing here is a failed lookup; a host with an empty list is a successful lookup
  // without addresses. The check reports the two differently.
  std::map<std::string, core::LookupResult> answers;
  // Mutable because resolve() is const yet has to record its calls.
  mutable std::vector<std::string> lookups;
  // Left null, a lookup takes no time; the timing test sets it together with lookup_time.
  core::ManualClock* clock = nullptr;
  core::Clock::duration lookup_time{};

  // The host is taken by value so the coroutine owns it. The port is ignored, as the scripted
  // endpoints carry their own.
  net::awaitable<core::LookupResult> resolve(std::string host, std::uint16_t) const override {
    lookups.push_back(host);
    if (clock != nullptr) clock->advance(lookup_time);
    auto it = answers.find(host);
    if (it == answers.end()) co_return core::unexpected(std::string("no such name"));
    co_return it->second;
  }
};

// A closed port, a listening one; each case names what the check should end with.
TEST(CheckReachability, AddressesAreTriedInOrderAndTheLastErrorCounts) {
  test_support::ClosedPort closed;
  test_support::LoopbackServer open(test_support::echo);
  const auto refused_v4 = loopback("127.0.0.1", closed.port());
  const auto refused_v6 = loopback("::1", closed.port());
  const auto listening = loopback("127.0.0.1", open.port());
  ScriptedResolver resolver;
  resolver.answers = {{"none", std::vector<tcp::endpoint>{}},
                      {"refused", std::vector<tcp::endpoint>{refused_v4, refused_v6}},
                      {"late", std::vector<tcp::endpoint>{refused_v4, listening}}};
  // When reached is set, the error fields after it are not looked at. For "refused" both addresses
  // fail, so the expected address is the last one tried, refused_v6.
  const struct {
    std::string host;
    std::optional<core::Clock::duration> connect_timeout;
    std::optional<tcp::endpoint> reached;
    Kind kind;
    std::string lookup_error;
    tcp::endpoint address;
    int os_error;
  } cases[] = {
      {"late", std::nullopt, listening, {}, {}, {}, 0},
      {"late", 5s, listening, {}, {}, {}, 0},
      {"127.0.0.1", std::nullopt, std::nullopt, Kind::ConnectFailed, {}, refused_v4, ECONNREFUSED},
      {"refused", std::nullopt, std::nullopt, Kind::ConnectFailed, {}, refused_v6, ECONNREFUSED},
      {"gone", std::nullopt, std::nullopt, Kind::LookupFailed, "no such name", {}, 0},
      {"none", std::nullopt, std::nullopt, Kind::NoAddress, {}, {}, 0},
      // A zero bound cannot be waited for: every address fails at once, the open one too.
      {"late", 0s, std::nullopt, Kind::ConnectFailed, {}, listening, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The resolver is shared by the cases, so earlier lookups must be dropped.
    resolver.lookups.clear();
    const auto r = core::async::run_here(check_reachability(c.host, closed.port(), {c.connect_timeout, &resolver}));
    // An address text needs no lookup.
    EXPECT_EQ(resolver.lookups, c.host == "127.0.0.1" ? std::vector<std::string>{} : std::vector<std::string>{c.host});
    if (c.reached) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->address, *c.reached);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().lookup_error, c.lookup_error);
    // An address and a connect error are expected only after a connect was tried.
    if (c.kind != Kind::ConnectFailed) continue;
    EXPECT_EQ(r.error().address, c.address);
    EXPECT_EQ(r.error().connect_error.os_error(), c.os_error);
  }
}

// The bound holds for each address on its own, the lookup outside it, and the time reported is
// that of the accepting connect alone.
TEST(CheckReachability, EachAddressHasItsOwnBoundAndOnlyTheAcceptingConnectIsTimed) {
  test_support::UnansweredPort unanswered;
  test_support::LoopbackServer open(test_support::echo);
  const auto silent = loopback("127.0.0.1", unanswered.port());
  const auto listening = loopback("127.0.0.1", open.port());
  core::ManualClock clock;
  ScriptedResolver resolver;
  resolver.clock = &clock;
  // Far longer than the 3s bound: if the bound covered the lookup, it would have run out before
  // the first connect.
  resolver.lookup_time = 1h;
  resolver.answers = {{"silent", std::vector<tcp::endpoint>{silent}},
                      {"late", std::vector<tcp::endpoint>{silent, listening}}};
  const ReachabilityOptions options{3s, &resolver, &clock};
  for (const std::string host : {"silent", "late"}) {
    SCOPED_TRACE(host);
    // run_here blocks this thread, so another one moves the clock. It waits for a sleeper first,
    // because advancing before the timeout is armed would leave the check waiting.
    std::thread advancer([&] {
      while (clock.sleepers() == 0) std::this_thread::yield();
      clock.advance(3s);
    });
    // The running advancer cannot disturb this reading, since no sleeper exists until the check
    // starts.
    const auto start = clock.now();
    const auto r = core::async::run_here(check_reachability(host, 0, options));
    advancer.join();
    // One hour of lookup plus one expired bound. For "late" the second address connects while the
    // clock stands still and adds nothing.
    EXPECT_EQ(clock.now() - start, 1h + 3s);
    if (host == "silent") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Kind::ConnectFailed);
      EXPECT_EQ(r.error().address, silent);
      EXPECT_EQ(r.error().connect_error.os_error(), ETIMEDOUT);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->address, listening);
      // Zero shows that neither the lookup hour nor the 3s spent on the silent address is counted.
      EXPECT_EQ(r->connect_time, core::Clock::duration::zero());
    }
  }
}

}  // namespace
}  // namespace oxbrow::outbound
