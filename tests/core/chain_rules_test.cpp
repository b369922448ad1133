/*
 * Checks the rules applied to a chain of proxy hops: whether the hops are well formed, which
 * protocols count as application protocols, which handler serves a hop, and whether the chain can
 * carry TCP and UDP. No connection is made; hops and protocol lists go in, and a result or an
 * error comes out. Many cases are rows of a table, traced by name so that a failure shows its row.
 * Error texts and labels are compared in full, so a change of wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/chain_rules.hpp"

namespace oxbrow::core {
namespace {

using P = ProtocolKind;

// The default host and port are valid, so a case spells out only the fields it wants to break.
Hop hop_of(std::vector<ProtocolKind> protocols, std::string host = "gate", uint16_t port = 1080) {
  Hop hop;
  hop.protocols = std::move(protocols);
  hop.endpoint = HopAddress{std::move(host), port};
  return hop;
}

// One row of the validation table. The hops are checked as a whole list, since the error text
// includes the index of the failing hop, counted from 0.
struct ValidateCase {
  const char* name;
  std::vector<Hop> hops;
  const char* error;  // nullptr when the chain passes
};

// Takes the hop by value and returns the changed copy, so it can wrap hop_of() inside a table row.
Hop insecure(Hop hop, bool tls) {
  hop.insecure = true;
  hop.tls = tls;
  return hop;
}

// Within a hop the order is protocols, host, port, then the insecure flag. Rows that break several
// rules pin this down: no protocols, an empty host and port 0 together report only the protocols.
// Hops come before rules: an empty host in hop 0 wins over missing protocols in hop 1. A hop that
// lists Unix may have port 0, even when Http is listed beside it.
TEST(ValidateHops, ChecksEachHopInOrderAndReportsTheFirstFailure) {
  const std::vector<ValidateCase> cases = {
      {"empty list passes", {}, nullptr},
      {"plain hop", {hop_of({P::Socks5})}, nullptr},
      {"later hop port 0", {hop_of({P::Socks5}), hop_of({P::Socks5}, "gate2", 0)}, "hop 1: port cannot be 0"},
      {"unix with port 0", {hop_of({P::Socks5}), hop_of({P::Unix}, "/run/a.sock", 0)}, nullptr},
      {"unix among several with port 0", {hop_of({P::Http, P::Unix}, "/run/a.sock", 0)}, nullptr},
      {"protocols before host", {hop_of({}, "", 0)}, "hop 0: no protocols specified"},
      {"host before port", {hop_of({P::Http}, "", 0)}, "hop 0: empty endpoint host"},
      {"port before insecure", {insecure(hop_of({P::Http}, "gate", 0), false)}, "hop 0: port cannot be 0"},
      {"insecure without tls", {insecure(hop_of({P::Http}), false)}, "hop 0: insecure=true requires tls=true"},
      {"insecure with tls", {insecure(hop_of({P::Http}), true)}, nullptr},
      {"first failing hop wins", {hop_of({P::Http}, ""), hop_of({})}, "hop 0: empty endpoint host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_hops(c.hops);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ChainError::Kind::InvalidChain);
    EXPECT_EQ(r.error().text(), c.error);
    // text() is the bare message, while to_string() puts the kind of error in front of it.
    EXPECT_EQ(r.error().to_string(), std::string("invalid chain: ") + c.error);
  }
}

// Quic and Http3 are dropped, so five entries become three, and the second Http stays. A list of
// transports alone gives an empty result, not an error.
TEST(ApplicationProtocols, DropsTransportKindsAndKeepsOrderAndDuplicates) {
  const std::vector<ProtocolKind> mixed = {P::Http, P::Quic, P::Socks5, P::Http3, P::Http};
  EXPECT_EQ(application_protocols(mixed), (std::vector<ProtocolKind>{P::Http, P::Socks5, P::Http}));
  EXPECT_TRUE(application_protocols(std::vector<ProtocolKind>{P::Quic}).empty());
  EXPECT_TRUE(application_protocols(std::vector<ProtocolKind>{}).empty());
}

TEST(ProtocolLabel, JoinsKindNamesWithPlus) {
  EXPECT_EQ(protocol_label(std::vector<ProtocolKind>{P::Socks5}), "Socks5");
  EXPECT_EQ(protocol_label(std::vector<ProtocolKind>{P::Http, P::Http2}), "Http+Http2");
  EXPECT_EQ(protocol_label(std::vector<ProtocolKind>{P::ShadowsocksR, P::Quic}), "ShadowsocksR+Quic");
  EXPECT_EQ(protocol_label(std::vector<ProtocolKind>{}), "");
}

// A handler as the executor holds it; counts how often it is asked for its protocol.
struct FakeHandler {
  ProtocolKind kind;
  // Mutable so that the const protocol() can still count its calls.
  mutable int asked = 0;
  ProtocolKind protocol() const {
    ++asked;
    return kind;
  }
};

// The result is an index into the registry. The hop names Socks5 first, yet Http is registered
// first and gives 0. In the second call Quic matches no entry and is passed over, so Socks5 gives
// 1.
TEST(SelectHopHandler, RegistrationOrderDecidesNotTheHopsOrder) {
  const std::vector<ProtocolKind> registry = {P::Http, P::Socks5};
  auto r = select_hop_handler(registry, std::vector<ProtocolKind>{P::Socks5, P::Http});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  r = select_hop_handler(registry, std::vector<ProtocolKind>{P::Quic, P::Socks5});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1u);
}

// The message repeats the hop's list as given, with transport kinds such as Quic left in, and an
// empty list prints as a bare pair of brackets.
TEST(SelectHopHandler, NoMatchNamesTheGivenListInOrder) {
  const std::vector<ProtocolKind> registry = {P::Http, P::Socks5};
  struct Case {
    std::vector<ProtocolKind> protocols;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{P::Ssh}, "no handler for protocols: [Ssh]"},
      {{P::Ssh, P::Quic}, "no handler for protocols: [Ssh, Quic]"},
      {{}, "no handler for protocols: []"},
  };
  for (const auto& c : cases) {
    auto r = select_hop_handler(registry, c.protocols);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ChainError::Kind::InvalidChain);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // An empty registry gives the same kind of error as a registry without a match.
  auto none = select_hop_handler(std::vector<ProtocolKind>{}, std::vector<ProtocolKind>{P::Quic});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "invalid chain: no handler for protocols: [Quic]");
}

TEST(SelectHopHandler, OverHandlersAsksEachAtMostOnceAndStopsAtTheFirstMatch) {
  std::vector<std::unique_ptr<FakeHandler>> handlers;
  for (ProtocolKind k : {P::Trojan, P::Http, P::Socks5, P::Http}) handlers.push_back(std::make_unique<FakeHandler>(FakeHandler{k}));
  auto r = select_hop_handler(handlers, std::vector<ProtocolKind>{P::Socks5, P::Http});
  ASSERT_TRUE(r.has_value());
  // Trojan at 0 is asked and does not match, Http at 1 does, and the scan stops there. Each was
  // asked once although the hop lists two protocols, so a handler's answer is compared with the
  // whole list.
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(handlers[0]->asked, 1);
  EXPECT_EQ(handlers[1]->asked, 1);
  EXPECT_EQ(handlers[2]->asked, 0);

  auto miss = select_hop_handler(handlers, std::vector<ProtocolKind>{P::Ssh});
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().text(), "no handler for protocols: [Ssh]");
  // The counts carry on from the first call: handlers 0 and 1 already stand at 1, and a miss may
  // ask each handler once more, which makes 2 the limit.
  for (const auto& h : handlers) EXPECT_LE(h->asked, 2);
}

// One row of the verdict table, with an inner list per hop and the expected debug() text for TCP
// and UDP. An empty outer list is a direct connection, whereas one empty inner list is a hop
// without protocols.
struct UdpCase {
  const char* name;
  std::vector<std::vector<ProtocolKind>> hops;
  const char* tcp;
  const char* udp;
};

// Every hop gets the default endpoint, as the verdict depends on the protocols alone.
std::vector<Hop> hops_of(const std::vector<std::vector<ProtocolKind>>& lists) {
  std::vector<Hop> hops;
  for (const auto& list : lists) hops.push_back(hop_of(list));
  return hops;
}

// A single hop carries UDP only as plain Socks5 or Shadowsocks; the other kinds are named in the
// refusal, with HttpOnly shown as Http, and Ssh and Unix as Raw. In a longer chain every hop must
// be such a relay on its own, so Socks5 listed twice in one hop is refused. Quic beside Http in
// the first hop gets its own text, while Quic at a later hop gets the general one. TCP can still
// be supported where UDP is not, as with Socks5 followed by Http.
TEST(ClassifyUdpChain, VerdictsAndTexts) {
  const std::vector<UdpCase> cases = {
      {"direct", {}, R"(UnsupportedComposition("direct"))", R"(UnsupportedComposition("direct"))"},
      {"socks5", {{P::Socks5}}, "Supported", "Supported"},
      {"shadowsocks", {{P::Shadowsocks}}, "Supported", "Supported"},
      {"http", {{P::Http}}, "Supported", R"(UnsupportedProtocol("Http"))"},
      {"httponly reads as Http", {{P::HttpOnly}}, "Supported", R"(UnsupportedProtocol("Http"))"},
      {"socks4", {{P::Socks4}}, "Supported", R"(UnsupportedProtocol("Socks4"))"},
      {"ssr", {{P::ShadowsocksR}}, "Supported", R"(UnsupportedProtocol("ShadowsocksR"))"},
      {"trojan", {{P::Trojan}}, "Supported", R"(UnsupportedProtocol("Trojan"))"},
      {"h2", {{P::Http2}}, "Supported", R"(UnsupportedProtocol("Http2"))"},
      {"h3", {{P::Http3}}, "Supported", R"(UnsupportedProtocol("Http3"))"},
      {"quic alone", {{P::Quic}}, R"(UnsupportedComposition("QUIC requires an application protocol"))",
       R"(UnsupportedProtocol("Quic"))"},
      {"websocket", {{P::WebSocket}}, "Supported", R"(UnsupportedProtocol("WebSocket"))"},
      {"raw", {{P::Raw}}, "Supported", R"(UnsupportedProtocol("Raw"))"},
      {"ssh reads as Raw", {{P::Ssh}}, "Supported", R"(UnsupportedProtocol("Raw"))"},
      {"unix reads as Raw", {{P::Unix}}, "Supported", R"(UnsupportedProtocol("Raw"))"},
      {"http over quic", {{P::Http, P::Quic}}, "Supported", R"(UnsupportedProtocol("QUIC UDP stream mapping"))"},
      {"quic then raw", {{P::Quic, P::Raw}}, "Supported", R"(UnsupportedProtocol("QUIC UDP stream mapping"))"},
      {"trojan over quic", {{P::Trojan, P::Quic}}, R"(UnsupportedComposition("multi-protocol"))",
       R"(UnsupportedComposition("multi-protocol"))"},
      {"two udp relays in one hop", {{P::Socks5, P::Shadowsocks}}, R"(UnsupportedComposition("multi-protocol"))",
       R"(UnsupportedComposition("multi-protocol"))"},
      {"hop without protocols", {{}}, R"(UnsupportedComposition("multi-protocol"))",
       R"(UnsupportedComposition("multi-protocol"))"},
      {"socks5 then shadowsocks", {{P::Socks5}, {P::Shadowsocks}}, "Supported", "Supported"},
      {"socks5 then http", {{P::Socks5}, {P::Http}}, "Supported",
       R"(UnsupportedComposition("multi-hop contains a non-UDP protocol"))"},
      {"first hop quic", {{P::Http, P::Quic}, {P::Socks5}}, "Supported",
       R"(UnsupportedComposition("QUIC UDP stream mapping is only supported at the first hop"))"},
      {"quic at a later hop", {{P::Socks5}, {P::Socks5, P::Quic}}, "Supported",
       R"(UnsupportedComposition("multi-hop contains a non-UDP protocol"))"},
      {"first hop with two udp kinds", {{P::Socks5, P::Socks5}, {P::Socks5}}, "Supported",
       R"(UnsupportedComposition("multi-hop contains a non-UDP protocol"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = classify_udp_chain(hops_of(c.hops));
    EXPECT_EQ(verdict.tcp_connect.debug(), c.tcp);
    EXPECT_EQ(verdict.udp_associate.debug(), c.udp);
    // Keeps is_supported() in step with the text. The string_view makes this a comparison of
    // characters; two plain pointers would compare addresses.
    EXPECT_EQ(verdict.udp_associate.is_supported(), std::string_view(c.udp) == "Supported");
  }
}

TEST(ClassifyUdpChain, IgnoresFlagsAndEndpoints) {
  // The empty host and port 0 would fail validate_hops(), so a supported verdict here does not
  // mean that the chain is valid.
  Hop hop = hop_of({P::Socks5}, "", 0);
  hop.tls = true;
  hop.insecure = true;
  const auto verdict = classify_udp_chain(std::vector<Hop>{hop});
  EXPECT_EQ(verdict, (UdpChainSupport{ChainSupport::supported(), ChainSupport::supported()}));
  // A supported verdict has no reason to give, so its detail is empty.
  EXPECT_EQ(verdict.tcp_connect.detail(), "");
}

}  // namespace
}  // namespace oxbrow::core
