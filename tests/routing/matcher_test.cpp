/*
 * Pins down which requests each kind of matcher accepts, and how text is normalized before it is
 * compared. Most tests are tables that wrap a target in a request, run one matcher over it and
 * name the failing row. The helpers turn text into a compiled pattern or network and fail the test
 * if the text is not valid. Host comparison, address ranges and patterns deliberately see
 * different forms of the same target, so a change to normalization must be checked against all
 * three. Captured log events serve both as a result and as a way to see whether a child matcher
 * ran.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "routing/matcher.hpp"
#include "support.hpp"

namespace oxbrow::routing {
namespace {

using testing::domain_target;
using testing::request_to;
using testing::target;

Regex regex(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  EXPECT_TRUE(r.has_value()) << pattern;
  return *r;
}

IpNetwork network(std::string_view text) {
  auto n = IpNetwork::parse(text);
  EXPECT_TRUE(n.has_value()) << text;
  return *n;
}

// The host is stored as written here, so the cases pass it in lower case and vary the spelling on
// the request side.
Matcher exact(std::string_view host) { return Matcher(match::HostExact{share_text(host)}); }
Matcher dest_cidr(std::string_view net) { return Matcher(match::DestinationCidr{network(net)}); }

TEST(Composites, EmptyListsAndNegation) {
  const auto req = request_to(target("example.com:80"));
  // With no children, all has nothing that could fail and any has nothing that could succeed.
  // Negation turns both answers around.
  EXPECT_TRUE(Matcher::all({}).matches(req));
  EXPECT_FALSE(Matcher::any({}).matches(req));
  EXPECT_FALSE(Matcher::negate(Matcher::all({})).matches(req));
  EXPECT_TRUE(Matcher::negate(Matcher::any({})).matches(req));
}

TEST(Composites, AllStopsAtFirstFalseAnyAtFirstTrue) {
  // An inverted range warns whenever it is evaluated, which shows whether a child ran.
  core::log::ScopedCapture capture;
  auto evaluated = [&] { return capture.with_message("inverted PortMatcher::Range (9..1) matches nothing").size(); };
  // Built directly from the Range form, because PortMatcher::range would return an error for 9 to
  // 1.
  const Matcher probe(match::DestinationPort{PortMatcher(PortMatcher::Range{9, 1})});
  const auto req = request_to(target("example.com:80"));
  // The empty any is the false child that must end the evaluation before the probe is reached.
  EXPECT_FALSE(Matcher::all({Matcher::any({}), probe}).matches(req));
  EXPECT_TRUE(Matcher::any({Matcher::always(), probe}).matches(req));
  EXPECT_EQ(evaluated(), 0u);
  // A false first child does not settle any, so the probe runs once and leaves exactly one
  // warning.
  EXPECT_FALSE(Matcher::any({Matcher::any({}), probe}).matches(req));
  EXPECT_EQ(evaluated(), 1u);
}

TEST(Composites, DeepNotChainIsEvaluatedWithoutRecursion) {
  Matcher m = Matcher::always();
  // An odd number of negations turns the true at the centre into false. The depth is chosen so
  // that one stack frame per level would be likely to overflow the stack.
  for (int i = 0; i < 200001; ++i) m = Matcher::negate(std::move(m));
  EXPECT_FALSE(m.matches(request_to(target("example.com:80"))));
  // Release the chain iteratively as well, so the test itself does not overflow.
  while (auto* n = std::get_if<match::Not>(&m.node())) {
    // n points into m, so the child is copied out before m is overwritten. Each pass removes one
    // level.
    Matcher inner = *n->child;
    m = std::move(inner);
  }
}

struct HostCase {
  const char* name;
  Matcher matcher;
  core::TargetAddr target;
  bool expected;
};

TEST(HostLeaves, Table) {
  // Comparison lowers ASCII letters and drops a single final dot, so api.example.com.. keeps one
  // dot and fails. A suffix must begin at a dot or cover the whole name: notexample.com ends in
  // the right text but has a t in front of it. An address is compared as text in the same way, so
  // 0.0.1 matches the end of 10.0.0.1. Patterns get the text before normalization, with the final
  // dot and the mapped IPv6 form still in place.
  const std::vector<HostCase> cases = {
      {"exact folds case and one trailing dot", exact("api.example.com"), domain_target("Api.Example.COM.", 443), true},
      {"exact needs equal length", exact("api.example.com"), domain_target("api.example.co", 443), false},
      {"exact drops only one dot", exact("api.example.com"), domain_target("api.example.com..", 443), false},
      {"exact leaves non-ascii bytes alone", exact("\xc3\xa9t\xc3\xa9.fr"), domain_target("\xc3\x89T\xc3\x89.fr", 1), false},
      {"suffix matches deeper name", testing::host_suffix("example.com"), domain_target("Api.Example.COM.", 443), true},
      {"suffix matches itself", testing::host_suffix("example.com"), domain_target("example.com", 443), true},
      {"suffix needs a dot boundary", testing::host_suffix("example.com"), domain_target("notexample.com", 443), false},
      {"suffix longer than host", testing::host_suffix("example.com"), domain_target("com", 443), false},
      {"suffix over dotted ip tail", testing::host_suffix("0.0.1"), target("10.0.0.1:80"), true},
      {"suffix over partial octet", testing::host_suffix("0.1"), target("10.0.0.11:80"), false},
      {"regex sees the trailing dot", Matcher(match::HostRegex{regex("example\\.com$")}),
       domain_target("api.example.com.", 443), false},
      {"regex is unanchored", Matcher(match::HostRegex{regex("exam")}), domain_target("api.example.com", 443), true},
      {"mapped ipv6 compares as ipv4", exact("192.0.2.1"), target("[::ffff:192.0.2.1]:443"), true},
      {"regex sees mapped form unchanged", Matcher(match::HostRegex{regex("^::ffff:192")}),
       target("[::ffff:192.0.2.1]:443"), true},
      {"ipv6 exact in compressed form", exact("2001:db8::1"), target("[2001:db8:0:0:0:0:0:1]:443"), true},
      {"ip target never equals a name", exact("localhost"), target("127.0.0.1:80"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.matcher.matches(request_to(c.target)), c.expected) << c.name;
  }
}

TEST(DestinationCidr, FamilyAndContainment) {
  struct Case {
    const char* net;
    core::TargetAddr target;
    bool expected;
  };
  // Families are kept apart, and a mapped IPv6 address counts as IPv6 here, unlike in host
  // comparison. A /33 covers the first two groups and the top bit of the third, so 7fff, with that
  // bit clear, is inside 2001:db8::/33 and 8000 is outside.
  const std::vector<Case> cases = {
      {"0.0.0.0/0", target("203.0.113.9:1"), true},
      {"0.0.0.0/0", target("[2001:db8::1]:1"), false},
      {"0.0.0.0/0", domain_target("example.com", 1), false},
      {"192.0.2.0/24", target("[::ffff:192.0.2.1]:443"), false},
      {"192.0.2.0/24", target("192.0.2.255:443"), true},
      {"192.0.2.0/24", target("192.0.3.0:443"), false},
      {"192.0.2.77/24", target("192.0.2.1:443"), true},  // host bits of the stored address are ignored
      {"10.0.0.1/32", target("10.0.0.1:1"), true},
      {"10.0.0.1/32", target("10.0.0.2:1"), false},
      {"2001:db8::/33", target("[2001:db8:7fff::1]:1"), true},
      {"2001:db8::/33", target("[2001:db8:8000::1]:1"), false},
      {"::/0", target("[::1]:1"), true},
      {"::/0", target("127.0.0.1:1"), false},
      {"::ffff:0.0.0.0/96", target("[::ffff:10.0.0.1]:1"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dest_cidr(c.net).matches(request_to(c.target)), c.expected) << c.net << " " << c.target;
  }
}

// A SOCKS5 or SOCKS4a client can send an address as a name and still reach it, so an
// access rule on the address must catch the name too.
TEST(DestinationCidr, SeesThroughNamesThatAreAddressLiterals) {
  struct Case {
    const char* net;
    const char* name;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.0.0.1", true},
      {"2001:db8::/32", "2001:db8::1", true},
      {"2001:db8::/32", "2001:DB8:0:0::1", true},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"10.0.0.0/8", "010.0.0.1", false},
      {"10.0.0.0/8", "10.0.0.1.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dest_cidr(c.net).matches(request_to(domain_target(c.name, 443))), c.expected) << c.net << " " << c.name;
  }
}

TEST(IpNetworkParse, AcceptsOnlyStrictCidr) {
  for (const char* good : {"10.0.0.0/8", "2001:db8::/32", "0.0.0.0/0", "::/128", "1.2.3.4/32"}) {
    EXPECT_TRUE(IpNetwork::parse(good).has_value()) << good;
  }
  // Each entry breaks one rule: missing or empty parts, a prefix too long for the family, spaces,
  // a sign, leading zeros, brackets, a zone or a second slash.
  for (const char* bad : {"10.0.0.1", "10.0.0.0/33", "::/129", "10.0.0.0/", "/8", "10.0.0.0/8 ", " 10.0.0.0/8",
                          "10.0.0.0/+8", "010.0.0.0/8", "[::1]/128", "fe80::1%1/64", "10.0.0.0/8/8", "10.0.0.0/08"}) {
    auto parsed = IpNetwork::parse(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    // The same text is returned whichever part was wrong.
    EXPECT_EQ(parsed.error(), "invalid IP address syntax");
  }
}

TEST(RequestLeaves, SourceIdentityListenerTransport) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  // This request has no source address or identity yet. A matcher on a missing value gives false
  // instead of failing.
  auto req = request_to(target("example.com:80"), "edge");
  const Matcher src_cidr(match::SourceCidr{network("127.0.0.0/8")});
  const Matcher src_port(match::SourcePort{PortMatcher::single(5555)});
  const Matcher identity(match::Identity{share_text("alice")});
  const Matcher reverse(match::ReverseListener{share_text("edge")});
  const Matcher listener(match::Listener{share_text("edge")});
  EXPECT_FALSE(src_cidr.matches(req));
  EXPECT_FALSE(src_port.matches(req));
  EXPECT_FALSE(identity.matches(req));
  // The listener name already fits, but the request did not come in as a reverse one. It matches
  // further down, once transport and protocol are changed.
  EXPECT_FALSE(reverse.matches(req));
  EXPECT_TRUE(listener.matches(req));

  req.source = tcp::endpoint(make_address("127.0.0.1"), 5555);
  req.identity = "alice";
  EXPECT_TRUE(src_cidr.matches(req));
  EXPECT_TRUE(src_port.matches(req));
  EXPECT_TRUE(identity.matches(req));
  // Identities are compared with case, and so are listener names below, unlike hosts.
  req.identity = "Alice";
  EXPECT_FALSE(identity.matches(req));

  req.transport = RouteTransport::ReverseTcp;
  req.protocol = core::InboundProtocol::Reverse;
  EXPECT_TRUE(reverse.matches(req));
  EXPECT_TRUE(Matcher(match::Transport{RouteTransport::ReverseTcp}).matches(req));
  EXPECT_TRUE(Matcher(match::Protocol{core::InboundProtocol::Reverse}).matches(req));
  EXPECT_FALSE(Matcher(match::Protocol{core::InboundProtocol::Http}).matches(req));
  EXPECT_FALSE(Matcher(match::Listener{share_text("Edge")}).matches(req));

  // The mapped form of the same address is not turned back into IPv4, so the IPv4 source network
  // no longer matches.
  req.source = tcp::endpoint(make_address("::ffff:127.0.0.1"), 5555);
  EXPECT_FALSE(src_cidr.matches(req));
}

TEST(PortLeaves, PortMatcherForms) {
  // The constructor sorts the ports and removes duplicates, so 443, 80, 443 is stored as 80, 443.
  const auto set = PortMatcher::set({443, 80, 443});
  const auto& ports = *std::get<PortMatcher::Set>(set.form()).ports;
  EXPECT_EQ(ports, (std::vector<uint16_t>{80, 443}));
  EXPECT_TRUE(set.matches(80));
  EXPECT_TRUE(set.matches(443));
  EXPECT_FALSE(set.matches(8080));
  // An empty set matches no port, not even 0.
  EXPECT_FALSE(PortMatcher::set({}).matches(0));

  // Both ends belong to the range.
  auto range = PortMatcher::range(80, 90);
  ASSERT_TRUE(range.has_value());
  EXPECT_TRUE(range->matches(80));
  EXPECT_TRUE(range->matches(90));
  EXPECT_FALSE(range->matches(91));
  EXPECT_TRUE(PortMatcher::range(0, 65535)->matches(65535));

  auto bad = PortMatcher::range(10, 5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "PortMatcher::Range start (10) must be <= end (5)");
}

TEST(PortLeaves, InvertedRangeWarnsAtEveryEvaluation) {
  core::log::ScopedCapture capture;
  const PortMatcher inverted(PortMatcher::Range{10, 5});
  // One port lies between the two bounds and the other equals the start, and neither matches. Each
  // call logs its own warning, with no limit on repeats, hence two events.
  EXPECT_FALSE(inverted.matches(7));
  EXPECT_FALSE(inverted.matches(10));
  const auto seen = capture.events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, core::log::Level::warn);
  EXPECT_EQ(seen[0].target, "oxbrow_routing::matcher");
  EXPECT_EQ(seen[0].message, "inverted PortMatcher::Range (10..5) matches nothing");
}

TEST(PortLeaves, PortRegexSeesDecimalText) {
  EXPECT_TRUE(Matcher(match::DestinationPortRegex{regex("^0$")}).matches(request_to(target("example.com:0"))));
  EXPECT_TRUE(Matcher(match::DestinationPortRegex{regex("^44")}).matches(request_to(target("example.com:443"))));
  // The port is written without padding, so 80 becomes the text 80 and a pattern starting with 0
  // can match only port 0.
  EXPECT_FALSE(Matcher(match::DestinationPortRegex{regex("^0")}).matches(request_to(target("example.com:80"))));
  EXPECT_TRUE(Matcher(match::DestinationPort{PortMatcher::single(443)}).matches(request_to(target("a:443"))));
}

TEST(NormalizeHost, Table) {
  // Address literals are rewritten in their shortest form, and mapped ones become IPv4: 0A01:0203
  // is read byte by byte as 10.1.2.3. The longest run of zero groups is shortened, so in
  // 2001:0:0:1:0:0:0:1 the run of three wins over the run of two. One final dot is dropped before
  // the address check, which is why 10.1.2.3. works. Text in brackets or with leading zeros is not
  // taken as an address, and bytes outside ASCII keep their value.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"EXAMPLE.com.", "example.com"},
      {"example.com..", "example.com."},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::FFFF:0A01:0203", "10.1.2.3"},
      {"010.1.2.3", "010.1.2.3"},
      {"10.1.2.3.", "10.1.2.3"},
      {"2001:db8:0:1:0:0:1:0", "2001:db8:0:1::1:0"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"[::1]", "[::1]"},
      {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_host(in), out) << in;
}

TEST(DomainSuffix, Function) {
  // A final dot is ignored on the suffix as well as on the host.
  EXPECT_TRUE(domain_suffix_matches("a.b.example.com", "example.com."));
  EXPECT_TRUE(domain_suffix_matches("EXAMPLE.COM.", "example.com"));
  EXPECT_FALSE(domain_suffix_matches("badexample.com", "example.com"));
  EXPECT_FALSE(domain_suffix_matches("com", "example.com"));
}

TEST(Transport, Texts) {
  EXPECT_EQ(to_string(RouteTransport::Tcp), "tcp");
  EXPECT_EQ(to_string(RouteTransport::Udp), "udp");
  EXPECT_EQ(to_string(RouteTransport::ReverseTcp), "reverse_tcp");
  EXPECT_EQ(route_transport_from_text("reverse_tcp"), RouteTransport::ReverseTcp);
  // Parsing is strict about case and returns an empty result for unknown text.
  EXPECT_EQ(route_transport_from_text("TCP"), std::nullopt);
}

TEST(Regex, SearchesConcurrently) {
  // One compiled pattern is shared by all the threads without a lock, so searching must not change
  // it in a way other threads could notice.
  const Regex re = regex("^(a|b)+c$");
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Odd rounds match and even ones do not, which gives 1000 hits per thread and 4000 in total.
      for (int i = 0; i < 2000; ++i) hits += re.search(i % 2 ? "ababc" : "abd") ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 4000);
}

TEST(Regex, CompileErrorIsReturnedNotPrinted) {
  ::testing::internal::CaptureStderr();
  auto bad = Regex::compile("(");
  // Ends the capture before any assertion can leave the test, so later output is not swallowed.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().empty());
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace oxbrow::routing
