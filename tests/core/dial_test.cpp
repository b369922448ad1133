/*
 * Checks how dial_tcp turns a target into a connected socket: name lookup, the guards against
 * reserved addresses, the order of attempts, the local bind and cancellation. Most tests give it a
 * ScriptedResolver, so the address list is fixed and no DNS is needed, and let dial() run the
 * coroutine to its end and collect the outcome. The last tests use SystemResolver with an executor
 * the test controls. They hold the blocking lookup back and show that a caller which is cancelled
 * or destroyed meanwhile is neither delayed nor touched by it.
 */
#include "core/dial.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/loopback.hpp"

namespace oxbrow::core {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;

// Throws if the text is not a numeric address.
tcp::endpoint ep(const char* ip, unsigned short port) { return tcp::endpoint(net::ip::make_address(ip), port); }

// Answers from a script; every lookup is recorded.
class ScriptedResolver final : public Resolver {
 public:
  // Keyed by host alone. The requested port is recorded but not used for the answer, so each
  // scripted endpoint carries the port to dial.
  std::map<std::string, LookupResult> answers;
  mutable std::vector<std::string> lookups;

  net::awaitable<LookupResult> resolve(std::string host, std::uint16_t port) const override {
    lookups.push_back(host + ":" + std::to_string(port));
    auto it = answers.find(host);
    // A host missing from the script counts as a failed lookup, unlike a host scripted with an
    // empty list.
    if (it == answers.end()) co_return unexpected(std::string("failed to lookup address information: Name or service not known"));
    co_return it->second;
  }
};

// Either `error` is set, or both endpoints are.
struct DialRun {
  std::optional<std::string> error;
  std::optional<tcp::endpoint> local;
  std::optional<tcp::endpoint> peer;
};

// Runs one dial to completion on `io`. The coroutine refers to this function's parameters and
// locals, which holds because io.run() returns only after the coroutine has ended.
DialRun dial(net::io_context& io, TargetAddr target, DialOptions options, const Resolver& resolver) {
  DialRun run;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto r = co_await dial_tcp(target, options, resolver);
    if (!r) {
      run.error = r.error().to_string();
      co_return;
    }
    EXPECT_NE(r->tcp_socket(), nullptr);
    // The endpoints are copied now because the stream, and the socket with it, goes away when the
    // coroutine ends.
    run.local = r->tcp_socket()->local_endpoint();
    run.peer = r->tcp_socket()->remote_endpoint();
  }, net::detached);
  io.run();
  // A context that ran out of work stays stopped, and several tests dial more than once on the
  // same one.
  io.restart();
  return run;
}

// The listener never accepts. The kernel completes connects into its backlog, which is enough for
// a dial to succeed.
class DialTest : public ::testing::Test {
 protected:
  net::io_context io;
  tcp::acceptor listener{io, ep("127.0.0.1", 0)};
  unsigned short port() const { return listener.local_endpoint().port(); }
  ScriptedResolver resolver;
};

TEST_F(DialTest, ReservedTargetGuards) {
  // Both addresses count as reserved, and the error names the first.
  resolver.answers.insert_or_assign("mixed.example", LookupResult(std::vector<tcp::endpoint>{ep("192.0.2.1", 80), ep("10.0.0.5", 80)}));
  resolver.answers.insert_or_assign("local.example", LookupResult(std::vector<tcp::endpoint>{ep("127.0.0.1", port())}));
  struct Case {
    const char* name;
    TargetAddr target;
    DialOptions options;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"resolved reserved refused", TargetAddr::from_endpoint("mixed.example", 80), {std::nullopt, true, false},
       "reserved or private target IP: 192.0.2.1"},
      {"resolved reserved allowed", TargetAddr::from_endpoint("local.example", port()), {std::nullopt, false, false}, std::nullopt},
      {"literal reserved allowed", TargetAddr::from_endpoint("127.0.0.1", port()), {std::nullopt, true, false}, std::nullopt},
      {"literal reserved refused", TargetAddr::from_endpoint("127.0.0.1", port()), {std::nullopt, false, true},
       "reserved or private target IP: 127.0.0.1"},
      {"literal v6 refused", TargetAddr::from_endpoint("::1", port()), {std::nullopt, false, true},
       "reserved or private target IP: ::1"},
  };
  for (const Case& c : cases) {
    DialRun run = dial(io, c.target, c.options, resolver);
    EXPECT_EQ(run.error, c.error) << c.name;
    if (!c.error) {
      EXPECT_EQ(run.peer, ep("127.0.0.1", port())) << c.name;
    }
  }
}

TEST_F(DialTest, TheFirstReservedAddressInResolutionOrderIsNamed) {
  // A public address in front does not help: one reserved address in the answer refuses the whole
  // name, and the message names that one, not the first in the list.
  resolver.answers.insert_or_assign("late.example", LookupResult(std::vector<tcp::endpoint>{ep("8.8.8.8", 80), ep("10.0.0.5", 80)}));
  DialRun run = dial(io, TargetAddr::from_endpoint("late.example", 80), {std::nullopt, true, false}, resolver);
  EXPECT_EQ(run.error, "reserved or private target IP: 10.0.0.5");
  // The name was looked up once, with the target's port.
  EXPECT_EQ(resolver.lookups, std::vector<std::string>{"late.example:80"});
}

TEST_F(DialTest, LookupFailuresAreDnsErrors) {
  // The lookup succeeds but yields nothing to try, which must be an error of its own and not a
  // dial without a result.
  resolver.answers.insert_or_assign("empty.example", LookupResult(std::vector<tcp::endpoint>{}));
  EXPECT_EQ(dial(io, TargetAddr::from_endpoint("empty.example", 1), {}, resolver).error,
            "DNS resolution failed: no addresses found");
  EXPECT_EQ(dial(io, TargetAddr::from_endpoint("nowhere.example", 1), {}, resolver).error,
            "DNS resolution failed: failed to lookup address information: Name or service not known");
}

TEST_F(DialTest, AddressesAreTriedInOrderAndTheLastFailureIsReported) {
  const test_support::ClosedPort closed_port;
  const unsigned short closed = closed_port.port();
  resolver.answers.insert_or_assign("second.example", LookupResult(std::vector<tcp::endpoint>{ep("127.0.0.1", closed), ep("127.0.0.1", port())}));
  // Same two addresses as in the next entry, in the opposite order.
  resolver.answers.insert_or_assign("none.example", LookupResult(std::vector<tcp::endpoint>{ep("::1", closed), ep("127.0.0.1", closed)}));
  resolver.answers.insert_or_assign("flipped.example", LookupResult(std::vector<tcp::endpoint>{ep("127.0.0.1", closed), ep("::1", closed)}));

  // The peer's port comes from the answer, not from the 0 in the target. Default options leave the
  // guard for resolved addresses off, or loopback would be refused.
  EXPECT_EQ(dial(io, TargetAddr::from_endpoint("second.example", 0), {}, resolver).peer, ep("127.0.0.1", port()));
  // The script has no entry for this host, so getting a connect error rather than a DNS error
  // shows that a literal address skips the lookup.
  EXPECT_EQ(dial(io, TargetAddr::from_endpoint("127.0.0.1", closed), {}, resolver).error,
            "IO error: Connection refused (os error 111)");
  // With an IPv4 bind, the IPv6 address fails on its own terms: which error comes last shows
  // that the last attempt is the one reported.
  const DialOptions v4_bind{ep("127.0.0.1", 0), false, false};
  EXPECT_EQ(dial(io, TargetAddr::from_endpoint("none.example", 0), v4_bind, resolver).error,
            "IO error: Connection refused (os error 111)");
  // Here ::1 comes last, after the refused IPv4 attempt. Its exact error is left open; it only has
  // to be an IO error other than that refusal.
  const auto flipped = dial(io, TargetAddr::from_endpoint("flipped.example", 0), v4_bind, resolver).error;
  ASSERT_TRUE(flipped);
  EXPECT_NE(*flipped, "IO error: Connection refused (os error 111)");
  EXPECT_TRUE(flipped->starts_with("IO error: ")) << *flipped;
}

TEST_F(DialTest, LocalBindRules) {
  // The same address twice, so that one remains to be tried after the first attempt.
  resolver.answers.insert_or_assign("two.example", LookupResult(std::vector<tcp::endpoint>{ep("127.0.0.1", port()), ep("127.0.0.1", port())}));
  // An address this host does not own fails at once, although more addresses remain.
  EXPECT_EQ(dial(io, TargetAddr::from_endpoint("two.example", 0), {ep("192.0.2.7", 0), false, false}, resolver).error,
            "IO error: Cannot assign requested address (os error 99)");

  // An IPv4-mapped bind makes an IPv4 socket bound to the mapped address.
  DialRun mapped = dial(io, TargetAddr::from_endpoint("127.0.0.1", port()), {ep("::ffff:127.0.0.1", 0), false, false}, resolver);
  ASSERT_FALSE(mapped.error) << *mapped.error;
  EXPECT_TRUE(mapped.local->address().is_v4());
  EXPECT_EQ(mapped.local->address(), net::ip::make_address("127.0.0.1"));

  // A bind port is used as given. The port must be free for the dial to take it, so another
  // process may take it first: another one is tried then.
  unsigned short bind_port = 0;
  DialRun fixed;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The temporary acceptor gets a free port from the kernel and closes at the end of this
    // statement, which frees the port for the dial.
    bind_port = tcp::acceptor(io, ep("127.0.0.1", 0)).local_endpoint().port();
    fixed = dial(io, TargetAddr::from_endpoint("127.0.0.1", port()), {ep("127.0.0.1", bind_port), false, false}, resolver);
    // Only a port taken in the meantime is worth another try. Success or a different error ends
    // the loop, and the assertion below reports what is left.
    if (!fixed.error || !fixed.error->starts_with("IO error: Address already in use")) break;
  }
  ASSERT_FALSE(fixed.error) << *fixed.error;
  EXPECT_EQ(fixed.local->port(), bind_port);
}

TEST(LocalBind, ReadOnceIntoAnAddressOrTheMessageOfEveryConnect) {
  // Covers a port of 0, a bracketed IPv6 address, a port with a plus sign, which reads as 80, and
  // an address without a port, which this type refuses.
  const LocalBind v4("10.0.0.1:0"), v6("[::1]:4000"), signed_port("127.0.0.1:+80"), bare("0.0.0.0");
  EXPECT_EQ(*v4.address(), tcp::endpoint(net::ip::make_address("10.0.0.1"), 0));
  EXPECT_EQ(*v6.address(), tcp::endpoint(net::ip::make_address("::1"), 4000));
  EXPECT_EQ(*signed_port.address(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 80));
  EXPECT_EQ(bare.address().error(), "invalid local bind '0.0.0.0': invalid socket address syntax");
  // Comparison works on the text, so it also holds for a value that could not be parsed.
  EXPECT_EQ(bare, "0.0.0.0");
  EXPECT_EQ(bare, LocalBind("0.0.0.0"));
  EXPECT_FALSE(v4 == bare);
}

TEST(Dial, SystemResolverFindsLocalhostAndTheGuardRefusesIt) {
  net::io_context io;
  // Port 9 needs no listener, because the guard refuses the address before a connect.
  DialRun run = dial(io, TargetAddr::from_endpoint("localhost", 9), {std::nullopt, true, false}, system_resolver());
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(*run.error == "reserved or private target IP: 127.0.0.1" || *run.error == "reserved or private target IP: ::1")
      << *run.error;
}

// A connect that the peer does not complete at once (its listen queue is full, so the SYN is
// dropped) waits on the event loop, and ends when its caller is cancelled.
TEST(Dial, AConnectStillInProgressWaitsOnTheLoopUntilCancelled) {
  using namespace net::experimental::awaitable_operators;
  net::io_context io;
  const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(full, 0);
  const tcp::endpoint any = ep("127.0.0.1", 0);
  ASSERT_EQ(::bind(full, any.data(), static_cast<socklen_t>(any.size())), 0);
  // On Linux a backlog of 0 still admits one connection, which `queued` takes below.
  ASSERT_EQ(::listen(full, 0), 0);
  tcp::endpoint bound;
  // getsockname reads the buffer's size from this variable and writes the address length back. The
  // call is needed to learn the port the kernel chose.
  socklen_t length = static_cast<socklen_t>(bound.capacity());
  ASSERT_EQ(::getsockname(full, bound.data(), &length), 0);
  tcp::socket queued(io);
  // Fills the only place in the queue, and has to stay open while the dial below waits.
  queued.connect(bound);
  ScriptedResolver resolver;
  bool timer_won = false;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    net::steady_timer timer(io, 100ms);
    auto winner = co_await (dial_tcp(TargetAddr::from_endpoint("127.0.0.1", bound.port()), {}, resolver) ||
                            timer.async_wait(net::use_awaitable));
    timer_won = winner.index() == 1;
  }, net::detached);
  // There is no time cap, so this returns only once the cancelled dial has really ended.
  io.run();
  EXPECT_TRUE(timer_won) << "the connect completed although the listener could take no connection";
  ::close(full);
}

TEST(Dial, CancellingTheDialEndsAWaitingLookup) {
  using namespace net::experimental::awaitable_operators;
  net::io_context io;
  net::thread_pool busy(1);
  // The pool's only thread is taken until the dial has ended, so the lookup can only be left
  // behind: a dial that waited for it ends only when the pool gives up waiting.
  std::promise<void> dial_ended;
  std::atomic<bool> pool_gave_up{false};
  // Occupies the worker so that the lookup stays queued. The 30 seconds keep a dial that does wait
  // from hanging the test, and the flag records that this happened.
  net::post(busy, [ended = dial_ended.get_future().share(), &pool_gave_up] {
    if (ended.wait_for(30s) == std::future_status::timeout) pool_gave_up = true;
  });
  SystemResolver resolver(busy.get_executor());
  bool timer_won = false;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    net::steady_timer timer(io, 100ms);
    auto winner = co_await (dial_tcp(TargetAddr::from_endpoint("localhost", 9), {}, resolver) ||
                            timer.async_wait(net::use_awaitable));
    timer_won = winner.index() == 1;
  }, net::detached);
  io.run();
  // Read before the promise is set, at the moment the dial has ended. The timer alone would not
  // show a delay, since it wins in either case.
  const bool waited_for_the_lookup = pool_gave_up.load();
  dial_ended.set_value();
  EXPECT_TRUE(timer_won);
  EXPECT_FALSE(waited_for_the_lookup);
  // Lets the released blocker and the abandoned lookup finish while the locals still exist.
  busy.join();
}

TEST(Dial, ALookupOutlivingItsCancelledCallerLeavesTheCallersExecutorAlone) {
  using namespace net::experimental::awaitable_operators;
  // The blocking side runs only once the caller's context is gone, as when a service stops
  // during a lookup.
  net::io_context blocking;
  // Nothing runs this context until the last line, so the lookup cannot even start while the
  // caller is alive.
  SystemResolver resolver(blocking.get_executor());
  bool cancelled = false;
  {
    net::io_context caller;
    net::co_spawn(caller, [&]() -> net::awaitable<void> {
      // The post completes on the next turn of the caller's loop while the lookup cannot, so index
      // 1 wins and resolve() is cancelled.
      auto winner = co_await (resolver.resolve("localhost", 9) || net::post(caller, net::use_awaitable));
      cancelled = winner.index() == 1;
    }, net::detached);
    caller.run();
  }
  EXPECT_TRUE(cancelled);
  // run() returns the number of handlers it ran. One is the lookup; a second would mean that
  // something more was queued for the caller that is gone.
  EXPECT_EQ(blocking.run(), 1u) << "the lookup itself still runs, and nothing more";
}

TEST(Dial, ALookupOutlivingItsCallersContextLeavesThatContextAlone) {
  // The blocking side runs only once the caller's context is destroyed, as when a service stops
  // its workers during a lookup: the caller's frame goes with its context, never answered, and
  // the finished lookup touches nothing of it.
  for (const bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand ? "caller on a strand" : "caller on the context");
    net::io_context blocking;
    SystemResolver resolver(blocking.get_executor());
    bool answered = false;
    // Moved into the coroutine's closure below, so the weak pointer expires exactly when that
    // closure is destroyed.
    auto frame_guard = std::make_shared<int>(0);
    const std::weak_ptr<int> frame_alive = frame_guard;
    {
      net::io_context caller;
      // Both branches are wrapped in any_io_executor to give them one type. A strand is tested as
      // well because it is a separate executor on top of the context.
      const net::any_io_executor home =
          on_strand ? net::any_io_executor(net::make_strand(caller)) : net::any_io_executor(caller.get_executor());
      net::co_spawn(home, [&resolver, &answered, guard = std::move(frame_guard)]() -> net::awaitable<void> {
        co_await resolver.resolve("localhost", 9);
        answered = true;
      }, net::detached);
      // Runs what is ready, which takes the coroutine into resolve(), and returns. run() would
      // wait for an answer that cannot come yet.
      caller.poll();
    }
    EXPECT_TRUE(frame_alive.expired()) << "the caller's frame outlived its context";
    EXPECT_EQ(blocking.run(), 1u) << "the lookup itself still runs, and nothing more";
    // `answered` lives outside the caller's scope, so it can still be read here, and it shows that
    // the coroutine was not resumed after the lookup finished.
    EXPECT_FALSE(answered);
  }
}

}  // namespace
}  // namespace oxbrow::core
