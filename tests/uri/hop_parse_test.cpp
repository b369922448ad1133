#include <gtest/gtest.h>

#include "uri/uri.hpp"

namespace oxbrow::uri {
namespace {

using P = ProtocolKind;
using Opt = std::optional<std::string>;

struct Expect {
  const char* text;
  std::vector<ProtocolKind> protocols;
  const char* host;
  uint16_t port;
  bool tls = false;
  bool insecure = false;
  Opt rule = std::nullopt;
  Opt local_bind = std::nullopt;
  std::vector<std::string> plugins = {};
  Opt fragment = std::nullopt;
  Opt username = std::nullopt;  // credentials present when set
  Opt password = std::nullopt;
};

void check_hop(const Expect& e) {
  SCOPED_TRACE(e.text);
  auto r = parse_hop(e.text, 0);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const Hop& hop = *r;
  EXPECT_EQ(hop.protocols, e.protocols);
  EXPECT_EQ(hop.endpoint.host, e.host);
  EXPECT_EQ(hop.endpoint.port, e.port);
  EXPECT_EQ(hop.tls, e.tls);
  EXPECT_EQ(hop.insecure, e.insecure);
  EXPECT_EQ(hop.rule, e.rule);
  EXPECT_EQ(hop.local_bind, e.local_bind);
  EXPECT_EQ(hop.plugins, e.plugins);
  EXPECT_EQ(hop.fragment, e.fragment);
  EXPECT_EQ(hop.server_name, std::nullopt);
  ASSERT_EQ(hop.credentials.has_value(), e.username.has_value());
  if (hop.credentials) {
    EXPECT_EQ(hop.credentials->username.expose(), *e.username);
    EXPECT_EQ(hop.credentials->password.expose(), *e.password);
  }
}

TEST(ParseHop, SchemesAndProtocolKinds) {
  const std::vector<Expect> cases = {
      {.text = "socks5://gate:1080", .protocols = {P::Socks5}, .host = "gate", .port = 1080},
      {.text = "http+tls://gate:443", .protocols = {P::Http}, .host = "gate", .port = 443, .tls = true},
      {.text = "tls+http://gate:443", .protocols = {P::Http}, .host = "gate", .port = 443, .tls = true},
      {.text = "http+socks5://gate:1", .protocols = {P::Http, P::Socks5}, .host = "gate", .port = 1},
      {.text = "http+http://gate:1", .protocols = {P::Http, P::Http}, .host = "gate", .port = 1},
      {.text = "tls+h2+tls://gate:1", .protocols = {P::Http2}, .host = "gate", .port = 1, .tls = true},
      // wss is ws over TLS.
      {.text = "wss://gate:443", .protocols = {P::WebSocket}, .host = "gate", .port = 443, .tls = true},
      {.text = "wss+tls://gate:443", .protocols = {P::WebSocket}, .host = "gate", .port = 443, .tls = true},
      {.text = "ws://gate:80", .protocols = {P::WebSocket}, .host = "gate", .port = 80},
      {.text = "tunnel://gate:1", .protocols = {P::Raw}, .host = "gate", .port = 1},
      {.text = "socks4a://gate:1", .protocols = {P::Socks4}, .host = "gate", .port = 1},
      {.text = "ss://gate:8388", .protocols = {P::Shadowsocks}, .host = "gate", .port = 8388},
      {.text = "socks5://[2001:db8::1]:1080", .protocols = {P::Socks5}, .host = "2001:db8::1", .port = 1080},
      {.text = "socks5://[fe80::1%eth0]:1080", .protocols = {P::Socks5}, .host = "fe80::1%eth0", .port = 1080},
  };
  for (const auto& c : cases) check_hop(c);
}

TEST(ProtocolFromKeyword, ExactLowerCaseWordsOnly) {
  const std::vector<std::pair<const char*, ProtocolKind>> table = {
      {"http", P::Http},       {"httponly", P::HttpOnly},   {"socks4", P::Socks4},  {"socks4a", P::Socks4},
      {"socks5", P::Socks5},   {"ss", P::Shadowsocks},      {"shadowsocks", P::Shadowsocks},
      {"ssr", P::ShadowsocksR}, {"trojan", P::Trojan},      {"h2", P::Http2},       {"h3", P::Http3},
      {"quic", P::Quic},       {"ws", P::WebSocket},        {"wss", P::WebSocket},  {"raw", P::Raw},
      {"tunnel", P::Raw},      {"ssh", P::Ssh},             {"unix", P::Unix}};
  for (const auto& [word, kind] : table) EXPECT_EQ(protocol_from_keyword(word), kind) << word;
  for (const char* word : {"HTTP", "tls", "", " http", "socks", "https", "websocket"}) {
    EXPECT_EQ(protocol_from_keyword(word), std::nullopt) << word;
  }
}

TEST(ParseHop, SshDefaultPortAndUnixPaths) {
  const std::vector<Expect> cases = {
      {.text = "ssh://gate", .protocols = {P::Ssh}, .host = "gate", .port = 22},
      {.text = "ssh://gate:2222", .protocols = {P::Ssh}, .host = "gate", .port = 2222},
      {.text = "ssh://u:p@gate?rule=r", .protocols = {P::Ssh}, .host = "gate", .port = 22, .rule = "r",
       .username = "u", .password = "p"},
      {.text = "unix:///run/proxy.sock", .protocols = {P::Unix}, .host = "/run/proxy.sock", .port = 0},
      {.text = "unix:///run/a.sock?x=1", .protocols = {P::Unix}, .host = "/run/a.sock?x=1", .port = 0},
      {.text = "unix+tls:///run/a.sock", .protocols = {P::Unix}, .host = "/run/a.sock", .port = 0, .tls = true},
      // No credentials, query or plugin syntax in a unix hop.
      {.text = "unix://u:p@/run/a.sock/x?insecure#f", .protocols = {P::Unix}, .host = "u:p@/run/a.sock/x?insecure",
       .port = 0, .fragment = "f"},
      {.text = "unix+http://gate:1", .protocols = {P::Unix, P::Http}, .host = "gate", .port = 1},
  };
  for (const auto& c : cases) check_hop(c);
}

TEST(ParseHop, CredentialsArePercentDecodedAndCutAtTheLastAt) {
  const std::vector<Expect> cases = {
      {.text = "socks5://alice:secret@gate:1080", .protocols = {P::Socks5}, .host = "gate", .port = 1080,
       .username = "alice", .password = "secret"},
      {.text = "socks5://%41:%4%zz%2B+@gate:1", .protocols = {P::Socks5}, .host = "gate", .port = 1,
       .username = "A", .password = "%4%zz++"},
      {.text = "socks5://u:p@ss@gate:1", .protocols = {P::Socks5}, .host = "gate", .port = 1, .username = "u",
       .password = "p@ss"},
      {.text = "socks5://u:a:b@gate:1", .protocols = {P::Socks5}, .host = "gate", .port = 1, .username = "u",
       .password = "a:b"},
      {.text = "socks5://u:%23x@gate:1", .protocols = {P::Socks5}, .host = "gate", .port = 1, .username = "u",
       .password = "#x"},
      {.text = "socks5://%C3%A9:%E2%82%AC@gate:1", .protocols = {P::Socks5}, .host = "gate", .port = 1,
       .username = "\xC3\xA9", .password = "\xE2\x82\xAC"},
      {.text = "socks5://:pw@gate:1", .protocols = {P::Socks5}, .host = "gate", .port = 1, .username = "",
       .password = "pw"},
      {.text = "socks5://user:@gate:1", .protocols = {P::Socks5}, .host = "gate", .port = 1, .username = "user",
       .password = ""},
      {.text = "trojan://s3cret@gate:443", .protocols = {P::Trojan}, .host = "gate", .port = 443, .username = "",
       .password = "s3cret"},
      {.text = "trojan+tls://p%40w@gate:443", .protocols = {P::Trojan}, .host = "gate", .port = 443, .tls = true,
       .username = "", .password = "p@w"},
      {.text = "socks5://u:p@[::1]:1080", .protocols = {P::Socks5}, .host = "::1", .port = 1080, .username = "u",
       .password = "p"},
      // '@' inside brackets is not the end of the credentials.
      {.text = "socks5://u:p@[a@b]:1", .protocols = {P::Socks5}, .host = "a@b", .port = 1, .username = "u",
       .password = "p"},
  };
  for (const auto& c : cases) check_hop(c);
}

TEST(ParseHop, QueryPluginsAndFragment) {
  const std::vector<Expect> cases = {
      {.text = "http://gate:8080?rule=office&insecure", .protocols = {P::Http}, .host = "gate", .port = 8080,
       .insecure = true, .rule = "office"},
      {.text = "http://gate:1?rule=&rule=b", .protocols = {P::Http}, .host = "gate", .port = 1, .rule = "b"},
      {.text = "http://gate:1?rule=a&rule=b", .protocols = {P::Http}, .host = "gate", .port = 1, .rule = "a"},
      {.text = "http://gate:1?rule&rule=%41=x", .protocols = {P::Http}, .host = "gate", .port = 1, .rule = "%41=x"},
      {.text = "http://gate:1?insecure=false", .protocols = {P::Http}, .host = "gate", .port = 1},
      {.text = "http://gate:1?insecure=1&INSECURE&foo=1", .protocols = {P::Http}, .host = "gate", .port = 1},
      {.text = "http+tls://gate:1?insecure=true", .protocols = {P::Http}, .host = "gate", .port = 1, .tls = true,
       .insecure = true},
      {.text = "ssr://gate:8388/http_simple,,verify_simple", .protocols = {P::ShadowsocksR}, .host = "gate",
       .port = 8388, .plugins = {"http_simple", "verify_simple"}},
      {.text = "ssr://gate:8388?rule=a/b", .protocols = {P::ShadowsocksR}, .host = "gate", .port = 8388,
       .rule = "a", .plugins = {"b"}},
      {.text = "ssr://gate:8388/a?rule=b", .protocols = {P::ShadowsocksR}, .host = "gate", .port = 8388,
       .plugins = {"a?rule=b"}},
      {.text = "ssr://gate:8388/", .protocols = {P::ShadowsocksR}, .host = "gate", .port = 8388},
      {.text = "ssr://gate:8388/p1#obfs=x", .protocols = {P::ShadowsocksR}, .host = "gate", .port = 8388,
       .plugins = {"p1"}, .fragment = "obfs=x"},
      {.text = "socks5://gate:1080#", .protocols = {P::Socks5}, .host = "gate", .port = 1080, .fragment = ""},
      {.text = "socks5://gate:1080#tag#x@y", .protocols = {P::Socks5}, .host = "gate", .port = 1080,
       .fragment = "tag#x@y"},
  };
  for (const auto& c : cases) check_hop(c);
}

TEST(ParseHop, LocalBindIsCutFirstAndOnlyForAddresses) {
  const std::vector<Expect> cases = {
      {.text = "http://gate:8080@10.0.0.5", .protocols = {P::Http}, .host = "gate", .port = 8080,
       .local_bind = "10.0.0.5"},
      {.text = "http://gate:8080@10.0.0.5:0", .protocols = {P::Http}, .host = "gate", .port = 8080,
       .local_bind = "10.0.0.5:0"},
      {.text = "http://gate:8080@[::1]:40000", .protocols = {P::Http}, .host = "gate", .port = 8080,
       .local_bind = "[::1]:40000"},
      {.text = "http://gate:8080@::1", .protocols = {P::Http}, .host = "gate", .port = 8080, .local_bind = "::1"},
      {.text = "http://gate:8080@[fe80::1%3]:0", .protocols = {P::Http}, .host = "gate", .port = 8080,
       .local_bind = "[fe80::1%3]:0"},
      {.text = "http://gate:8080?rule=a@10.0.0.5", .protocols = {P::Http}, .host = "gate", .port = 8080,
       .rule = "a", .local_bind = "10.0.0.5"},
      {.text = "http://u:p@gate:8080@10.0.0.5", .protocols = {P::Http}, .host = "gate", .port = 8080,
       .local_bind = "10.0.0.5", .username = "u", .password = "p"},
      {.text = "http://[::1]:8080@10.0.0.5", .protocols = {P::Http}, .host = "::1", .port = 8080,
       .local_bind = "10.0.0.5"},
      {.text = "http://gate:8080#f@10.0.0.5", .protocols = {P::Http}, .host = "gate", .port = 8080,
       .fragment = "f@10.0.0.5"},
      // A user name and a numeric password read as host and port: the local bind wins.
      {.text = "socks5://user:1080@10.0.0.5:1080", .protocols = {P::Socks5}, .host = "user", .port = 1080,
       .local_bind = "10.0.0.5:1080"},
      // Not an address: the '@' ends the credentials.
      {.text = "http://gate:8080@lan0:1", .protocols = {P::Http}, .host = "lan0", .port = 1, .username = "gate",
       .password = "8080"},
      {.text = "http://gate:8080@010.0.0.5:1", .protocols = {P::Http}, .host = "010.0.0.5", .port = 1,
       .username = "gate", .password = "8080"},
      {.text = "http://gate:8080@10.0.0.5:1/p", .protocols = {P::Http}, .host = "10.0.0.5", .port = 1,
       .plugins = {"p"}, .username = "gate", .password = "8080"},
      {.text = "unix:///run/a.sock#t@10.0.0.5", .protocols = {P::Unix}, .host = "/run/a.sock", .port = 0,
       .fragment = "t@10.0.0.5"},
  };
  for (const auto& c : cases) check_hop(c);
}

struct ErrorCase {
  const char* text;
  std::size_t index;
  UriError::Kind kind;
  const char* display;
};

TEST(ParseHop, FailuresWithExactMessages) {
  using K = UriError::Kind;
  const std::vector<ErrorCase> cases = {
      {"gate:1", 0, K::Syntax, "invalid URI format: hop 0: missing scheme (expected protocol://)"},
      {"", 3, K::Syntax, "invalid URI format: hop 3: missing scheme (expected protocol://)"},
      {"://gate:1", 0, K::Syntax, "invalid URI format: hop 0: empty protocol list"},
      {"tls://gate:1", 0, K::Syntax, "invalid URI format: hop 0: no protocol specified"},
      {"tls+tls://gate:1", 0, K::Syntax, "invalid URI format: hop 0: no protocol specified"},
      {"SOCKS5://gate:1", 2, K::UnsupportedProtocol, "unsupported protocol: SOCKS5"},
      {"http++socks5://gate:1", 0, K::UnsupportedProtocol, "unsupported protocol: "},
      {"http+://gate:1", 0, K::UnsupportedProtocol, "unsupported protocol: "},
      {" socks5://gate:1", 0, K::UnsupportedProtocol, "unsupported protocol:  socks5"},
      // The scheme is read before the host is looked at.
      {"bogus://", 0, K::UnsupportedProtocol, "unsupported protocol: bogus"},
      {"socks5://", 0, K::MissingHost, "missing host"},
      {"socks5://#x", 0, K::MissingHost, "missing host"},
      {"socks5://?rule=a", 0, K::MissingHost, "missing host"},
      {"socks5://u:p@", 0, K::MissingHost, "missing host"},
      {"socks5:///plugin", 0, K::MissingHost, "missing host"},
      {"unix://", 0, K::MissingHost, "missing host"},
      {"socks5://:1080", 0, K::EmptyHost, "empty host not allowed"},
      {"socks5://[]:1080", 0, K::EmptyHost, "empty host not allowed"},
      {"ssh://u:p@", 0, K::EmptyHost, "empty host not allowed"},
      {"ssh://?rule=a", 0, K::EmptyHost, "empty host not allowed"},
      {"socks5://gate", 0, K::Syntax, "invalid URI format: hop 0: missing port"},
      {"ssh+http://gate", 1, K::Syntax, "invalid URI format: hop 1: missing port"},
      {"http://gate:8080@lan0", 0, K::Syntax, "invalid URI format: hop 0: missing port"},
      {"ssh://[::1]", 0, K::Syntax, "invalid URI format: hop 0: expected ':' after IPv6 bracket"},
      {"socks5://[::1", 0, K::Syntax, "invalid URI format: hop 0: unterminated IPv6 bracket"},
      {"socks5://::1:80", 0, K::Syntax,
       "invalid URI format: hop 0: endpoint '::1:80' contains multiple ':' separators; use [ipv6]:port form for "
       "IPv6 literals"},
      {"socks5://gate:0", 0, K::InvalidPort, "invalid port: port cannot be 0"},
      {"ssh://gate:0", 0, K::InvalidPort, "invalid port: port cannot be 0"},
      {"socks5://gate:", 0, K::InvalidPort, "invalid port: empty port"},
      {"socks5://gate:99999", 0, K::InvalidPort,
       "invalid port: invalid port '99999': number too large to fit in target type"},
      {"socks5://gate:x", 0, K::InvalidPort, "invalid port: invalid port 'x': invalid digit found in string"},
      {"socks5://gate:1080 ", 0, K::InvalidPort,
       "invalid port: invalid port '1080 ': invalid digit found in string"},
      {"socks5://:pw@gate:0", 0, K::InvalidPort, "invalid port: port cannot be 0"},
      {"socks5://:@gate:1", 0, K::Syntax, "invalid URI format: hop 0: empty credentials"},
      {"socks5://%00:x@gate:1", 0, K::Syntax, "invalid URI format: hop 0: NUL byte in percent-decoded credentials"},
      {"socks5://x:%FF@gate:1", 0, K::Syntax, "invalid URI format: hop 0: invalid UTF-8 in percent-encoded sequence"},
      // The user name is decoded (and refused) before the password.
      {"socks5://%FF:%00@gate:1", 0, K::Syntax,
       "invalid URI format: hop 0: invalid UTF-8 in percent-encoded sequence"},
      {"socks5://secret@gate:1", 0, K::Syntax, "invalid URI format: hop 0: missing ':' in credentials"},
      {"socks5://@gate:1080", 0, K::Syntax, "invalid URI format: hop 0: missing ':' in credentials"},
      {"trojan://@gate:443", 0, K::Syntax, "invalid URI format: hop 0: missing ':' in credentials"},
      {"trojan://%FF@gate:443", 0, K::Syntax, "invalid URI format: hop 0: invalid UTF-8 in percent-encoded sequence"},
      // Credentials are read before the endpoint.
      {"socks5://@gate", 0, K::Syntax, "invalid URI format: hop 0: missing ':' in credentials"},
      // A '#' in a password cuts the fragment first.
      {"socks5://u:p#w@gate:1", 0, K::InvalidPort, "invalid port: invalid port 'p': invalid digit found in string"},
      // An unbalanced '[' hides the '@' from the credentials cut.
      {"socks5://u:p[w@gate:1", 0, K::Syntax,
       "invalid URI format: hop 0: endpoint 'u:p[w@gate:1' contains multiple ':' separators; use [ipv6]:port "
       "form for IPv6 literals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_hop(c.text, c.index);
    ASSERT_FALSE(r.has_value()) << r->to_string();
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.display);
  }
}

TEST(ParseHopEndpoint, MapsPortFailuresToInvalidPort) {
  auto empty = parse_hop_endpoint("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), UriError::Kind::MissingHost);
  auto zero = parse_hop_endpoint("gate:0");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, (HopAddress{"gate", 0}));
  auto v6 = parse_hop_endpoint("[::1]:+5");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(*v6, (HopAddress{"::1", 5}));
  auto port = parse_hop_endpoint("[::1]:-");
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().kind(), UriError::Kind::InvalidPort);
  EXPECT_EQ(port.error().payload(), "invalid port '-': invalid digit found in string");
  auto missing = parse_hop_endpoint("gate");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "invalid URI format: missing port");
}

TEST(PercentDecodeCredential, DecodesLenientlyAndChecksTheResult) {
  auto ok = percent_decode_credential("a%20b+%2b%g1%");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->expose(), "a b++%g1%");
  auto nul = percent_decode_credential("%00");
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().to_string(), "invalid URI format: NUL byte in percent-decoded credentials");
  auto utf8 = percent_decode_credential("%C3");
  ASSERT_FALSE(utf8.has_value());
  EXPECT_EQ(utf8.error().to_string(), "invalid URI format: invalid UTF-8 in percent-encoded sequence");
}

TEST(ParseHop, SyntaxDecorationKeepsThePosition) {
  // Positions come only from split_hops; parse_hop's own errors carry none.
  auto r = parse_hop("socks5://gate", 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().syntax_error(), (SyntaxError{std::nullopt, "hop 4: missing port"}));
}

TEST(ParseHop, CredentialsNeverAppearInItsDisplay) {
  auto r = parse_hop("socks5://alice:hunter2@gate:1080", 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->to_string(), "socks5://****:****@gate:1080");
  EXPECT_EQ(fmt::format("{}", r->credentials->password), "****");
}

TEST(ParseHop, CredentialStorageIsWipedWhenTheHopIsReleased) {
  std::vector<std::vector<unsigned char>> wiped;
  core::SecretString::set_wipe_observer_for_tests(
      [&](const unsigned char* p, std::size_t n) { wiped.emplace_back(p, p + n); });
  {
    auto r = parse_hop("socks5://alice-the-user:correct-horse-battery@gate:1080", 0);
    ASSERT_TRUE(r.has_value());
    wiped.clear();
  }
  core::SecretString::set_wipe_observer_for_tests(nullptr);
  ASSERT_EQ(wiped.size(), 2u);
  for (const auto& storage : wiped) {
    EXPECT_GE(storage.size(), std::string_view("alice-the-user").size());
    for (unsigned char c : storage) EXPECT_EQ(c, 0);
  }
}

}  // namespace
}  // namespace oxbrow::uri
