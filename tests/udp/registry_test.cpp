/*
 * Tests the bookkeeping of UDP associations: admission under two limits, the client address each
 * one accepts, and cleanup. The registry hands out numbered handles and cancels their tokens when
 * it closes them. UdpAssociationState decides for each datagram whether its source may use the
 * association and remembers the accepted one. The guard ties an association to a scope, so leaving
 * it removes the entry, closes the handle and lowers the gauge.
 */
#include "udp/registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace oxbrow::udp {
namespace {

namespace ip = boost::asio::ip;

ip::tcp::endpoint tcp_peer(const char* addr, uint16_t port) { return {ip::make_address(addr), port}; }
ip::udp::endpoint udp_source(const char* addr, uint16_t port) { return {ip::make_address(addr), port}; }

// The handle is dropped on return, yet the association goes on counting against the limits, so the
// registry keeps it alive by itself until it is removed.
std::string registered(UdpAssociationRegistry& registry, const char* listener, std::size_t limit) {
  auto handle = registry.register_association(listener, limit, std::nullopt, tcp_peer("127.0.0.1", 1000));
  return handle ? to_string((*handle)->id()) : handle.error().to_string();
}

TEST(UdpAssociationRegistry, GlobalLimitIsTestedBeforeTheListenerLimit) {
  UdpAssociationRegistry registry(2);
  EXPECT_EQ(registered(registry, "A", 10), "UdpAssociationId(1)");
  EXPECT_EQ(registered(registry, "A", 10), "UdpAssociationId(2)");
  // B has none of its own 10, so this refusal can come from the global limit alone.
  EXPECT_EQ(registered(registry, "B", 10), "association limit exceeded");
  // Both limits are reached here, 2 of 2 each, and the global text shows which is tested first.
  EXPECT_EQ(registered(registry, "A", 2), "association limit exceeded");
}

TEST(UdpAssociationRegistry, ListenerLimitLeavesOtherListenersRoomAndRefusalsTakeNoId) {
  UdpAssociationRegistry registry(10);
  EXPECT_EQ(registered(registry, "A", 1), "UdpAssociationId(1)");
  EXPECT_EQ(registered(registry, "A", 1), "per-listener association limit exceeded");
  // The refusal just before used up no number, so B gets 2 and not 3.
  EXPECT_EQ(registered(registry, "B", 1), "UdpAssociationId(2)");
  EXPECT_EQ(registry.len(), 2u);
  EXPECT_EQ(registry.count_for_listener("A"), 1u);
  // Listener names are compared with case.
  EXPECT_EQ(registry.count_for_listener("a"), 0u);
  registry.remove(UdpAssociationId{1});
  // Removing an id that is already gone does nothing. The next registration finds A's one place
  // free again but gets id 3, since ids are not reused.
  registry.remove(UdpAssociationId{1});
  EXPECT_EQ(registry.count_for_listener("A"), 0u);
  EXPECT_EQ(registered(registry, "A", 1), "UdpAssociationId(3)");
}

TEST(UdpAssociationRegistry, CloseAllEmptiesAtOnceAndCancelsEveryToken) {
  UdpAssociationRegistry registry(10);
  // Closing an empty registry is allowed and does not shut it: the registrations that follow still
  // succeed.
  registry.close_all();
  auto a = *registry.register_association("A", 10, std::nullopt, std::nullopt);
  auto b = *registry.register_association("B", 10, std::nullopt, std::nullopt);
  registry.close_all();
  EXPECT_EQ(registry.len(), 0u);
  EXPECT_TRUE(a->cancel().is_cancelled());
  EXPECT_TRUE(b->cancel().is_cancelled());
  EXPECT_FALSE(a->is_open());
  // Closing a handle that close_all has already closed changes nothing.
  a->close();
  EXPECT_FALSE(a->is_open());
}

TEST(UdpAssociationState, PinsTheFirstSourceOfTheControlHostOnlyAndOfTheDeclaredSource) {
  struct Case {
    const char* name;
    // When true, the first accepted source fixes address and port; when false, the port may change
    // but the host may not.
    bool pin;
    std::vector<std::pair<const char*, uint16_t>> sources;
    std::vector<bool> accepted;
    std::optional<uint16_t> pinned_port;
    // What the client named in its request.
    std::optional<std::string> declared = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"same source again", true, {{"127.0.0.1", 5000}, {"127.0.0.1", 5000}}, {true, true}, 5000},
      {"same host other port", true, {{"127.0.0.1", 5000}, {"127.0.0.1", 5001}}, {true, false}, 5000},
      {"another host never pins", true, {{"127.0.0.2", 5000}, {"127.0.0.1", 5001}}, {false, true}, 5001},
      {"mapped form of the control host", true, {{"::ffff:127.0.0.1", 5000}}, {true}, 5000},
      {"unpinned follows the latest port", false, {{"127.0.0.1", 5000}, {"127.0.0.1", 5001}}, {true, true}, 5001},
      {"unpinned still refuses other hosts", false, {{"127.0.0.1", 5000}, {"10.0.0.1", 5001}}, {true, false}, 5000},
      {"all zeros declare nothing", true, {{"127.0.0.1", 5001}}, {true}, 5001, "0.0.0.0:0"},
      {"declared port", true, {{"127.0.0.1", 5001}, {"127.0.0.1", 5000}}, {false, true}, 5000, "0.0.0.0:5000"},
      {"declared port of a name", true, {{"127.0.0.1", 5001}, {"127.0.0.1", 5000}}, {false, true}, 5000,
       "client.test:5000"},
      {"declared address and port", true, {{"127.0.0.1", 5001}, {"::ffff:127.0.0.1", 5000}}, {false, true}, 5000,
       "127.0.0.1:5000"},
      {"declared address, any port", true, {{"127.0.0.1", 5001}}, {true}, 5001, "127.0.0.1:0"},
      {"declared host other than the control host", true, {{"127.0.0.2", 5000}, {"127.0.0.1", 5000}}, {false, false},
       std::nullopt, "127.0.0.2:5000"},
      {"unpinned keeps to the declared port", false, {{"127.0.0.1", 5000}, {"127.0.0.1", 5001}}, {true, false}, 5000,
       "0.0.0.0:5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto declared = c.declared ? std::optional(*core::TargetAddr::parse(*c.declared)) : std::nullopt;
    // The control connection's port, 40000, plays no part in the check; its address does.
    UdpAssociationState state(std::nullopt, "A", {}, tcp_peer("127.0.0.1", 40000), UdpAssociationId{1},
                              declared_udp_source(declared));
    // Order matters, because an accepted source changes the state that the next one is tested
    // against.
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      auto checked = state.check_client(udp_source(c.sources[i].first, c.sources[i].second), c.pin);
      EXPECT_EQ(checked.has_value(), c.accepted[i]) << i;
      if (!checked) {
        EXPECT_EQ(checked.error().to_string(), "client address mismatch");
      }
    }
    // Stops the test on a mismatch, so the port below is not read from an empty optional.
    ASSERT_EQ(state.pinned_client().has_value(), c.pinned_port.has_value());
    if (c.pinned_port) {
      EXPECT_EQ(state.pinned_client()->port(), *c.pinned_port);
    }
  }
}

// With no control peer the first source is taken from any host. Both addresses have the same 16
// bytes, but scopes 1 and 2 make them different link-local hosts, so comparing bytes alone would
// wrongly let the second one in.
TEST(UdpAssociationState, Ipv6SourceDifferingOnlyInScopeIsAMismatch) {
  UdpAssociationState state(std::nullopt, "A", {}, std::nullopt, UdpAssociationId{1});
  ip::address_v6 a = ip::make_address_v6("fe80::1");
  a.scope_id(1);
  ip::address_v6 b = ip::make_address_v6("fe80::1");
  b.scope_id(2);
  EXPECT_TRUE(state.check_client({a, 5000}, true));
  EXPECT_FALSE(state.check_client({b, 5000}, true));
}

TEST(UdpAssociationGuard, DroppedBeforeCleanupLeavesTheRegistryAndClosesTheHandle) {
  auto registry = std::make_shared<UdpAssociationRegistry>(10);
  auto stats = std::make_shared<udp::UdpRelayStats>();
  auto handle = *registry->register_association("A", 10, std::nullopt, std::nullopt);
  // Registering does not touch the gauge, so the test sets the count that the guard is to take
  // back.
  stats->associations_active = 1;
  { UdpAssociationGuard guard(registry, stats, handle); }
  EXPECT_EQ(registry->len(), 0u);
  EXPECT_TRUE(handle->cancel().is_cancelled());
  EXPECT_EQ(stats->associations_active.load(), 0u);
  { UdpAssociationGuard guard(registry, stats, handle); }
  // The association is already gone when the second guard ends, and the gauge stays at 0 instead
  // of being lowered again and wrapping round.
  EXPECT_EQ(stats->associations_active.load(), 0u);
}

}  // namespace
}  // namespace oxbrow::udp
