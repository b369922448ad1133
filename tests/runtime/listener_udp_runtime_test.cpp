// A listener's SOCKS5 UDP associations through the runtime: the address each client is told and
// the limits that admit it.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/supervisor.hpp"
#include "runtime/udp_runtime.hpp"
#include "support/configs.hpp"

namespace oxbrow::runtime {
namespace {

using namespace oxbrow::runtime::testing;
namespace net = boost::asio;
namespace ip = boost::asio::ip;

// Port 0 leaves the choice of port to the system, so cases never compete for one and the tests
// read the real port back from the reply. The limit of one association per listener lets a second
// call show whether the first took or released its place.
config::UdpSettings udp_on(const char* bind, std::optional<const char*> advertise = std::nullopt) {
  config::UdpSettings settings;
  settings.bind = ip::udp::endpoint(ip::make_address(bind), 0);
  settings.bind_written = true;
  if (advertise) settings.advertise = ip::make_address(*advertise);
  settings.max_associations = 1;
  return settings;
}

// A prepared service whose registry admits `global_limit` associations, and the associations
// its listeners open, run on a loop of the test's own.
class Associations {
 public:
  explicit Associations(uint64_t global_limit = 1024) {
    auto config = one_listener();
    config.listeners[0].udp = udp_on("127.0.0.1");
    // The registry takes its service-wide limit from the configuration given to `prepare`, so it
    // is set here. The settings later passed to `associate` carry the per-listener limit instead.
    config.listeners[0].udp->max_associations_global = global_limit;
    auto prepared = prepare(std::make_shared<const config::CompiledConfig>(std::move(config)), std::nullopt,
                            std::nullopt, {});
    EXPECT_TRUE(prepared) << prepared.error().to_string();
    state_ = prepared->state;
  }
  ~Associations() {
    // Closing cancels every association, so their tasks end and the loop runs dry.
    state_->udp_registry->close_all();
    io_.run();
  }

  // The reply address, or the error's text.
  std::string associate(const std::string& name, const config::UdpSettings& settings,
                        std::optional<ip::tcp::endpoint> peer) {
    ListenerContext context;
    context.name = name;
    context.spec = listener(name);
    context.spec.udp = settings;
    // Each call builds a new listener runtime over the same state. Two calls with the same name
    // still share one limit, because what counts the open associations outlives this runtime
    // object.
    auto runtime = make_listener_udp_runtime(state_, context);
    std::optional<std::string> outcome;
    // The coroutine refers to this function's locals. They last long enough because the loop below
    // returns only once `outcome` is set, which is the coroutine's last use of them, or once no
    // work is left.
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          auto opened = co_await runtime->associate(name, peer, std::nullopt, std::nullopt, 0);
          if (!opened) {
            outcome = opened.error().to_string();
            co_return;
          }
          bound_ = opened->relay_addr;
          // The text form puts IPv6 addresses in brackets, so ::1 with port 5000 reads
          // "[::1]:5000", which is the shape the expected strings are built in.
          outcome = core::TargetAddr{core::TargetHost(opened->relay_addr.address()), opened->relay_addr.port()}.to_string();
        },
        net::detached);
    // Handlers are run one at a time because an open association leaves tasks pending and `run()`
    // would not return. A result of 0 means the loop has no work left, and the caller then sees
    // "never finished".
    while (!outcome && io_.run_one() != 0) {
    }
    return outcome.value_or("never finished");
  }

  std::size_t registered() const { return state_->udp_registry->len(); }
  // The port of the last reply.
  uint16_t reply_port() const { return bound_.port(); }

 private:
  net::io_context io_;
  StatePtr state_;
  ip::udp::endpoint bound_;
};

// True when a UDP socket on `address` and `port` is in use already.
bool port_taken(const char* address, uint16_t port) {
  net::io_context io;
  ip::udp::socket probe(io);
  const ip::udp::endpoint at(ip::make_address(address), port);
  probe.open(at.protocol());
  boost::system::error_code ec;
  // The overload with an error code reports a failed bind instead of throwing. Only
  // `address_in_use` counts as taken, so failing for another reason, such as an address this host
  // does not have, gives false.
  probe.bind(at, ec);
  return ec == net::error::address_in_use;
}

TEST(ListenerUdpRuntime, ReplyAddressFollowsAdvertiseThenBindThenALoopbackClient) {
  const std::string refused =
      "UDP relay requires explicit advertise address when bind is unspecified and client is not loopback";
  struct Case {
    const char* name;
    config::UdpSettings settings;
    // Empty when the client's address is unknown, which must be treated like a remote client and
    // not like a loopback one.
    std::optional<const char*> peer;
    // The reply's address, or the error.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unspecified bind, loopback client", udp_on("0.0.0.0"), "127.0.0.1", "127.0.0.1"},
      {"unspecified bind, other loopback client", udp_on("0.0.0.0"), "127.9.8.7", "127.0.0.1"},
      {"unspecified bind, mapped loopback client", udp_on("0.0.0.0"), "::ffff:127.0.0.1", "127.0.0.1"},
      {"unspecified IPv6 bind, loopback client", udp_on("::"), "::1", "[::1]"},
      {"unspecified IPv6 bind, IPv4 loopback client", udp_on("::"), "127.0.0.1", "[::1]"},
      {"unspecified bind, remote client", udp_on("0.0.0.0"), "192.0.2.1", refused},
      {"unspecified bind, mapped remote client", udp_on("0.0.0.0"), "::ffff:192.0.2.1", refused},
      {"unspecified bind, unknown client", udp_on("0.0.0.0"), std::nullopt, refused},
      {"specific bind, remote client", udp_on("127.0.0.1"), "192.0.2.1", "127.0.0.1"},
      {"advertise over an unspecified bind", udp_on("0.0.0.0", "192.0.2.7"), "198.51.100.1", "192.0.2.7"},
      {"advertise over a specific bind", udp_on("127.0.0.1", "2001:db8::7"), "127.0.0.1", "[2001:db8::7]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, since an association left open by one case would use up the
    // single place of listener "a" in the next.
    Associations associations;
    std::optional<ip::tcp::endpoint> peer;
    if (c.peer) peer = ip::tcp::endpoint(ip::make_address(*c.peer), 40000);
    const std::string got = associations.associate("a", c.settings, peer);
    if (c.expected == refused) {
      EXPECT_EQ(got, refused);
      EXPECT_EQ(associations.registered(), 0u) << "a refused association holds no place";
      // Listener "a" admits one association, so this loopback client can succeed only if the
      // refusal before it gave its place back.
      const std::string again = associations.associate("a", c.settings, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 1));
      EXPECT_EQ(again, "127.0.0.1:" + std::to_string(associations.reply_port())) << "the listener's one place is free again";
      continue;
    }
    ASSERT_EQ(got, c.expected + ":" + std::to_string(associations.reply_port()));
    EXPECT_NE(associations.reply_port(), 0);
    EXPECT_TRUE(port_taken(c.settings.bind.address().to_string().c_str(), associations.reply_port()))
        << "the reply carries the relay socket's own port";
    EXPECT_EQ(associations.registered(), 1u);
  }
}

// The service admits two associations and each listener one. "a" takes the first place and its
// second try fails on its own limit; "b" takes the last place, after which "c" fails on the
// service's limit though it has none open.
TEST(ListenerUdpRuntime, EachListenerHasItsOwnLimitUnderTheServicesLimit) {
  Associations associations(2);
  const ip::tcp::endpoint client(ip::make_address("127.0.0.1"), 40000);
  const auto settings = udp_on("127.0.0.1");
  EXPECT_NE(associations.associate("a", settings, client).find("127.0.0.1:"), std::string::npos);
  EXPECT_EQ(associations.associate("a", settings, client), "per-listener association limit exceeded");
  EXPECT_NE(associations.associate("b", settings, client).find("127.0.0.1:"), std::string::npos)
      << "listener a being full leaves b its place";
  EXPECT_EQ(associations.registered(), 2u);
  EXPECT_EQ(associations.associate("c", settings, client), "association limit exceeded");
  // By now "a" is over both limits, so the text of the error shows which of the two is checked
  // first.
  EXPECT_EQ(associations.associate("a", settings, client), "association limit exceeded")
      << "the service's limit is asked first";
  EXPECT_EQ(associations.registered(), 2u);
}

}  // namespace
}  // namespace oxbrow::runtime
