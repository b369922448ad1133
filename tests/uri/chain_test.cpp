#include <gtest/gtest.h>

#include "uri/uri.hpp"

namespace oxbrow::uri {
namespace {

using P = ProtocolKind;

TEST(ParseChain, HopsInOrderAndHostsInsideBrackets) {
  auto two = parse_chain("socks5://gate1:1080__http://gate2:8080");
  ASSERT_TRUE(two.has_value()) << two.error().to_string();
  ASSERT_EQ(two->hops.size(), 2u);
  EXPECT_EQ(two->hops[0].protocols, std::vector<ProtocolKind>{P::Socks5});
  EXPECT_EQ(two->hops[0].endpoint, (HopAddress{"gate1", 1080}));
  EXPECT_EQ(two->hops[1].protocols, std::vector<ProtocolKind>{P::Http});
  EXPECT_EQ(two->hops[1].endpoint, (HopAddress{"gate2", 8080}));

  auto bracketed = parse_chain("socks5://[a___b]:1__http://gate2:1");
  ASSERT_TRUE(bracketed.has_value()) << bracketed.error().to_string();
  ASSERT_EQ(bracketed->hops.size(), 2u);
  EXPECT_EQ(bracketed->hops[0].endpoint.host, "a___b");

  auto single = parse_chain("ssr://u:p@gate:8388/a,b#x");
  ASSERT_TRUE(single.has_value());
  ASSERT_EQ(single->hops.size(), 1u);
  EXPECT_EQ(single->hops[0].plugins, (std::vector<std::string>{"a", "b"}));
}

TEST(ParseChain, FailuresWithExactMessages) {
  using K = UriError::Kind;
  struct Case {
    const char* text;
    K kind;
    const char* display;
  };
  const std::vector<Case> cases = {
      {"", K::Syntax, "invalid URI format: empty URI"},
      {"socks5://gate1:1080___http://gate2:8080", K::DuplicateHopSeparator, "duplicate hop separator"},
      {"socks5://gate1:1080____http://gate2:8080", K::DuplicateHopSeparator, "duplicate hop separator"},
      // Braces do not shelter a run of '_' from the separator walk.
      {"socks5://{a___b}:1", K::DuplicateHopSeparator, "duplicate hop separator"},
      // The separator walk comes before bracket matching.
      {"socks5://a___b]", K::DuplicateHopSeparator, "duplicate hop separator"},
      {"socks5://gate1:1080__", K::Syntax, "invalid URI format: hop 1: missing scheme (expected protocol://)"},
      {"__socks5://gate1:1080", K::Syntax, "invalid URI format: hop 0: missing scheme (expected protocol://)"},
      {"socks5://gate1:1080__bogus://gate2:1", K::UnsupportedProtocol, "unsupported protocol: bogus"},
      {"socks5://[::1:1080", K::Syntax, "invalid URI format: unmatched '['"},
      {"socks5://::1]:1080", K::Syntax, "invalid URI format: unmatched ']'"},
      {"socks5://{gate:1", K::Syntax, "invalid URI format: unmatched '{'"},
      {"socks5://gate:1__http://gate2", K::Syntax, "invalid URI format: hop 1: missing port"},
      {"socks5://gate:1__http://gate2:0", K::InvalidPort, "invalid port: port cannot be 0"},
      // The first failing hop ends the parse.
      {"socks5://gate__bogus://x", K::Syntax, "invalid URI format: hop 0: missing port"},
      // Nothing is trimmed.
      {"socks5://gate:1__ http://gate2:1", K::UnsupportedProtocol, "unsupported protocol:  http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_chain(c.text);
    ASSERT_FALSE(r.has_value()) << r->to_string();
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.display);
  }
}

TEST(ParseChain, UnmatchedClosingBracketKeepsItsPosition) {
  auto r = parse_chain("a]__b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().syntax_error(), (SyntaxError{1, "unmatched ']'"}));
}

TEST(ChainDisplay, CanonicalFormsWithMaskedCredentials) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"socks5://gate1:1080__http://gate2:8080", "socks5://gate1:1080__http://gate2:8080"},
      {"tls+http://gate:443", "http+tls://gate:443"},
      {"http+tls://gate:443", "http+tls://gate:443"},
      {"tls+trojan+tls://pw@gate:443", "trojan+tls://****:****@gate:443"},
      {"ss://gate:8388", "shadowsocks://gate:8388"},
      {"wss://gate:443", "ws+tls://gate:443"},
      {"wss://u:p@gate:443", "ws+tls://****:****@gate:443"},
      {"socks4a://gate:1080", "socks4://gate:1080"},
      {"tunnel://gate:1", "raw://gate:1"},
      {"ssh://gate", "ssh://gate:22"},
      {"unix:///run/proxy.sock", "unix:///run/proxy.sock:0"},
      {"socks5://alice:secret@gate:1080", "socks5://****:****@gate:1080"},
      {"socks5://[2001:db8::1]:1080", "socks5://[2001:db8::1]:1080"},
      {"http://gate:8080?rule=office&insecure&x=1", "http://gate:8080?rule=office"},
      {"http://gate:8080@10.0.0.5", "http://gate:8080@10.0.0.5"},
      {"http://u:p@gate:8080?rule=a@[::1]:0", "http://****:****@gate:8080?rule=a@[::1]:0"},
      {"ssr://gate:8388/a,b#frag", "ssr://gate:8388"},
      {"socks5://u:p@gate:1__trojan+tls://pw@gate2:443__h3+http://[::1]:8443",
       "socks5://****:****@gate:1__trojan+tls://****:****@gate2:443__h3+http://[::1]:8443"},
  };
  for (const auto& [text, display] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_chain(text);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->to_string(), display);
    EXPECT_EQ(fmt::format("{}", *r), display);
  }
}

TEST(ChainDisplay, CredentialFreeDisplaysParseBackToTheSameChain) {
  for (const char* text : {"tls+http://gate:443?rule=r@10.0.0.5__socks5://[::1]:1", "ssh://gate__ws://gate:80",
                           "wss://gate:443"}) {
    auto first = parse_chain(text);
    ASSERT_TRUE(first.has_value());
    auto again = parse_chain(first->to_string());
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(*again, *first);
  }
}

TEST(RedactUri, MasksEverythingUpToTheLastAt) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"socks5://gate:1080", "socks5://gate:1080"},
      {"socks5://alice:secret@gate:1080", "socks5://****@gate:1080"},
      {"alice:secret@gate:1080", "****@gate:1080"},
      {"socks5://[a@b]:1", "socks5://[a@b]:1"},
      {"[a@b]:1", "[a@b]:1"},
      {"", ""},
      {"socks5://", "socks5://"},
      {"gate:1080", "gate:1080"},
      {"socks5://u:p@ss@gate:1", "socks5://****@gate:1"},
      {"socks5://u:p@gate:1@10.0.0.5", "socks5://****@10.0.0.5"},
      {"socks5://gate1:1080__http://bob:pw@gate2:8080", "socks5://****@gate2:8080"},
      {"socks5://a:b@gate1:1__socks5://gate2:1", "socks5://****@gate1:1__socks5://gate2:1"},
      {"socks5://u:p@[::1]:1__ws://[c@d]:2", "socks5://****@[::1]:1__ws://[c@d]:2"},
      {"@", "****@"},
      {"x://@", "x://****@"},
      {"://u:p@h:1", "://****@h:1"},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(redact_uri(text), redacted) << text;
}

TEST(RedactUri, PasswordWithAnOpenBracketIsStillMasked) {
  // The bracket rule would hide these '@' and leave the password in clear.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"socks5://user:pa[ss@gate:1080", "socks5://****@gate:1080"},
      {"socks5://user:[@[::1]:1080", "socks5://****@[::1]:1080"},
      {"user:pa[ss@gate:1080", "****@gate:1080"},
      {"socks5://u:p[w@gate:1__socks5://[a@b]:1", "socks5://****@gate:1__socks5://[a@b]:1"},
      {"socks5://[a@b]:1__socks5://u:p[w@gate:1", "socks5://****@gate:1"},
      {"socks5://u:]p[w@gate:1", "socks5://****@gate:1"},
  };
  for (const auto& [text, redacted] : cases) {
    const std::string out = redact_uri(text);
    EXPECT_EQ(out, redacted) << text;
    EXPECT_EQ(out.find("pa[ss"), std::string::npos);
    EXPECT_EQ(out.find("p[w"), std::string::npos);
  }
}

}  // namespace
}  // namespace oxbrow::uri
