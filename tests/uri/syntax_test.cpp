/*
 * Pins down the text-level splitting beneath proxy URI parsing: cutting a chain into hops, cutting
 * once at a separator, and reading endpoints, ports and credentials. The larger tests walk tables
 * of literal inputs, where a null error or a non-null host marks a row that must succeed. Error
 * messages are compared in full, so rewording one in the parser breaks rows here. The functions
 * under test share no state, and the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "uri/syntax.hpp"

namespace oxbrow::uri {
namespace {

using Parts = std::vector<std::string_view>;

// A row uses either parts or the error and position pair, never both. The position is filled in
// for a stray closer and left empty for an opener that is never closed.
struct SplitHopsCase {
  const char* text;
  Parts parts;                         // expected when it succeeds
  const char* error;                   // nullptr on success
  std::optional<std::size_t> position;
};

// The scan takes the first two underscores it meets and goes on after them, so "a___b" gives "a"
// and "_b", while "a____b" gives two cuts with an empty part between. Empty parts are kept, and
// even empty input yields one part. Closers must match the innermost opener: "[a}" fails at offset
// 2.
TEST(SplitHops, CutsAtDoubleUnderscoreOutsideBracketsAndBraces) {
  const std::vector<SplitHopsCase> cases = {
      {"socks5://gate1:1080__socks4://gate2:1080", {"socks5://gate1:1080", "socks4://gate2:1080"}, nullptr, {}},
      {"a__[b__c]__d", {"a", "[b__c]", "d"}, nullptr, {}},
      {"a__{b__c}", {"a", "{b__c}"}, nullptr, {}},
      {"a___b", {"a", "_b"}, nullptr, {}},
      {"a____b", {"a", "", "b"}, nullptr, {}},
      {"a_b", {"a_b"}, nullptr, {}},
      {"", {""}, nullptr, {}},
      {"a__", {"a", ""}, nullptr, {}},
      {"__a", {"", "a"}, nullptr, {}},
      {"[a]]", {}, "unmatched ']'", 3},
      {"a]__b", {}, "unmatched ']'", 1},
      {"a}__b", {}, "unmatched '}'", 1},
      {"{a__b", {}, "unmatched '{'", std::nullopt},
      {"[a{", {}, "unmatched '['", std::nullopt},
      {"[a}", {}, "unmatched '}'", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = split_hops(c.text);
    if (c.error == nullptr) {
      // The fatal assertion leaves the test before the result is dereferenced, so later rows do
      // not run after such a failure.
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.parts);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
      // Offsets count from zero: in "[a]]" the second closer is at 3.
      EXPECT_EQ(r.error().position, c.position);
    }
  }
}

TEST(SplitHops, PartsAreSlicesOfTheInput) {
  const std::string text = "a__b";
  auto r = split_hops(text);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  // Comparing pointers, not text, proves nothing was copied: "b" sits at offset 3 of "a__b". The
  // parts therefore live only as long as the input, which is why the test holds it in a named
  // string.
  EXPECT_EQ((*r)[1].data(), text.data() + 3);
}

// An absent separator gives nullopt, while a trailing one gives an empty second half, and callers
// can tell the two apart. Unlike split_hops, this function has no error path: the unmatched
// closers in "]]?x" are passed over and the cut still happens.
TEST(SplitOnceOutsideBrackets, IgnoresSeparatorsInsideBracketsAndBraces) {
  using Split = std::pair<std::string_view, std::optional<std::string_view>>;
  EXPECT_EQ(split_once_outside_brackets("[::1]:80?x", '?'), (Split{"[::1]:80", "x"}));
  EXPECT_EQ(split_once_outside_brackets("[a?b]c", '?'), (Split{"[a?b]c", std::nullopt}));
  EXPECT_EQ(split_once_outside_brackets("{a?b}?c?d", '?'), (Split{"{a?b}", "c?d"}));
  EXPECT_EQ(split_once_outside_brackets("]]?x", '?'), (Split{"]]", "x"}));
  EXPECT_EQ(split_once_outside_brackets("a@", '@'), (Split{"a", ""}));
  EXPECT_EQ(split_once_outside_brackets("", '#'), (Split{"", std::nullopt}));
}

struct EndpointCase {
  const char* text;
  const char* host;  // nullptr when it fails
  std::optional<uint16_t> port;
  bool bracketed;
  const char* error;
};

// A bracketed host must be followed by ':' and a port, but a bare host may omit the port. The
// bracket content is not checked to be an address. Everything after "]:" is read as the port, so
// "[::1]:80:1" complains about '80:1'.
TEST(ParseEndpoint, HostsPortsBracketsAndMessages) {
  const std::vector<EndpointCase> cases = {
      {"[::1]:1080", "::1", 1080, true, nullptr},
      {"[]:80", "", 80, true, nullptr},
      {"[not an ip]:1", "not an ip", 1, true, nullptr},
      {"gate", "gate", std::nullopt, false, nullptr},
      {"gate:80", "gate", 80, false, nullptr},
      {":8080", "", 8080, false, nullptr},
      {"", "", std::nullopt, false, nullptr},
      {"[::1]", nullptr, {}, false, "expected ':' after IPv6 bracket"},
      {"[::1]80", nullptr, {}, false, "expected ':' after IPv6 bracket"},
      {"[::1]]:80", nullptr, {}, false, "expected ':' after IPv6 bracket"},
      {"[::1]:80:1", nullptr, {}, false, "invalid port '80:1': invalid digit found in string"},
      {"[::1", nullptr, {}, false, "unterminated IPv6 bracket"},
      {"[::1]:", nullptr, {}, false, "empty port"},
      {"[::1]:x", nullptr, {}, false, "invalid port 'x': invalid digit found in string"},
      {"gate:", nullptr, {}, false, "empty port"},
      {"::1", nullptr, {}, false,
       "endpoint '::1' contains multiple ':' separators; use [ipv6]:port form for IPv6 literals"},
      // The multiple-':' test comes before the port is read.
      {"a:b:x", nullptr, {}, false,
       "endpoint 'a:b:x' contains multiple ':' separators; use [ipv6]:port form for IPv6 literals"},
      {"a:b:80", nullptr, {}, false,
       "endpoint 'a:b:80' contains multiple ':' separators; use [ipv6]:port form for IPv6 literals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_endpoint(c.text);
    if (c.host != nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, (HopEndpoint{c.host, c.port, c.bracketed}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
      // Endpoint errors carry no offset, unlike the stray closers in split_hops.
      EXPECT_EQ(r.error().position, std::nullopt);
    }
  }
}

// Leading zeros and a single plus are accepted, blanks are not. Digits that exceed 65535 get their
// own message, even when they would overflow a much wider integer.
TEST(ParsePort, AcceptsSixteenBitDecimalWithOptionalPlus) {
  const std::vector<std::pair<const char*, uint16_t>> good = {{"+8080", 8080}, {"65535", 65535}, {"0", 0}, {"007", 7}};
  for (const auto& [text, port] : good) {
    auto r = parse_port(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, port);
  }
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"", "empty port"},
      {"65536", "invalid port '65536': number too large to fit in target type"},
      {"99999999999999999999", "invalid port '99999999999999999999': number too large to fit in target type"},
      {"-1", "invalid port '-1': invalid digit found in string"},
      {"8o", "invalid port '8o': invalid digit found in string"},
      {"+", "invalid port '+': invalid digit found in string"},
      {"-", "invalid port '-': invalid digit found in string"},
      {"++1", "invalid port '++1': invalid digit found in string"},
      {"1080 ", "invalid port '1080 ': invalid digit found in string"},
  };
  for (const auto& [text, message] : bad) {
    auto r = parse_port(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, message);
  }
}

// Without a colon the whole text is the password and the user is empty, so had_colon is what
// separates "" from ":". Percent escapes come back undecoded.
TEST(SplitCredentials, CutsAtTheFirstColon) {
  struct Case {
    const char* userinfo;
    const char* user;
    const char* password;
    bool colon;
  };
  const std::vector<Case> cases = {
      {"alice:pa:ss", "alice", "pa:ss", true},
      {"secret", "", "secret", false},
      {":", "", "", true},
      {"", "", "", false},
      {"%41:%42", "%41", "%42", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo);
    const auto split = split_credentials(c.userinfo);
    EXPECT_EQ(split.user, c.user);
    EXPECT_EQ(split.password, c.password);
    EXPECT_EQ(split.had_colon, c.colon);
  }
}

TEST(BracketIpv6Host, OnlyHostsWithColons) {
  EXPECT_EQ(bracket_ipv6_host("2001:db8::1"), "[2001:db8::1]");
  EXPECT_EQ(bracket_ipv6_host("gate"), "gate");
  EXPECT_EQ(bracket_ipv6_host(""), "");
}

// The offset 3 is set here to show that it stays out of the streamed text.
TEST(SyntaxError, StreamsOnlyTheMessage) {
  std::ostringstream os;
  os << SyntaxError{3, "unmatched ']'"};
  EXPECT_EQ(os.str(), "unmatched ']'");
}

}  // namespace
}  // namespace oxbrow::uri
