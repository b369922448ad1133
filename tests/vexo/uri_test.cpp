#include <gtest/gtest.h>

#include "vexo/expect_failures.hpp"

#include "vexo/uri.hpp"

namespace oxbrow::vexo {
namespace {

using Strings = std::vector<std::string>;

VexoUri parsed(std::string_view text) {
  auto r = parse_vexo_uri(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error();
  return r ? std::move(*r) : VexoUri{};
}

std::string password_of(const VexoUri& u) { return u.password ? std::string(u.password->expose()) : "<none>"; }

TEST(VexoUriParse, DisplaysOfParsedUris) {
  struct Case {
    const char* text;
    const char* display;
  };
  const std::vector<Case> cases = {
      {"http+socks4+socks5://:8080", "http+socks4+socks5://:8080"},
      {"ws{10.0.0.5:80}://:8080", "ws://{10.0.0.5:80}"},
      {"http+ssl://10.0.0.1:1", "http+tls+ssl://10.0.0.1:1"},
      {"http+secure://10.0.0.1:1", "http+tls+ssl://10.0.0.1:1"},
      {"in+ssl+tls+http://10.0.0.1:1", "http+tls+ssl+in://10.0.0.1:1"},
      {"http+in+in://:9000", "http+in+in://:9000"},
      {"wss://10.0.0.1:443", "wss://10.0.0.1:443"},
      {"wss+tls://10.0.0.1:443", "wss://10.0.0.1:443"},
      {"socks5://[::1]:1080", "socks5://[::1]:1080"},
      {"socks5://10.0.0.1", "socks5://10.0.0.1:8080"},
      {"http://", "http://:0"},
      {"tunnel://{10.0.0.5:443}", "tunnel://{10.0.0.5:443}"},
      {"ss://aes-256-gcm:p@ss:w@rd@10.0.0.1:8388", "ss://****:****@10.0.0.1:8388"},
      {"trojan://secret@10.0.0.1:443", "trojan://****:****@10.0.0.1:443"},
      {"http://10.0.0.1:1#user:pass", "http://****:****@10.0.0.1:1"},
      {"http://10.0.0.1:1?rule=a&rules_file=f", "http://10.0.0.1:1?rule=a?rules_file=f"},
      {"http://10.0.0.1:1?x", "http://10.0.0.1:1?x"},
      {"http://10.0.0.1:1?rule=", "http://10.0.0.1:1?rule="},
      {"ssr://m:p@10.0.0.1:1/@10.0.0.2,plain,origin=x", "ssr://****:****@10.0.0.1:1/@10.0.0.2,plain,origin"},
      {"http://10.0.0.1:1/", "http://10.0.0.1:1"},
      {"unix://tmp/s.sock", "unix:///tmp/****"},
      {"unix:///var/run/app.sock?rule=x#u:p", "unix:///var/run/****"},
      {"http://10.0.0.1:1;junk", "http://10.0.0.1:1"},
      {"http://u:p@10.0.0.1:1__socks5://10.0.0.2:2", "http://****:****@10.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text).redacted_display(), c.display);
  }
}

TEST(VexoUriParse, SchemeTokensAndModifiers) {
  const auto listener = parsed("http+socks4+socks5://:8080");
  EXPECT_EQ(listener.protocols, (Strings{"http", "socks4", "socks5"}));
  EXPECT_EQ(listener.scheme, "http+socks4+socks5");
  EXPECT_EQ(listener.host, "");
  EXPECT_EQ(listener.port, 8080);
  EXPECT_TRUE(listener.modifiers.empty());

  const auto backward = parsed("http+in+in://:9000");
  EXPECT_EQ(backward.modifiers, (Strings{"in", "in"}));
  EXPECT_EQ(backward.backward_num, 2u);
  EXPECT_TRUE(backward.inbound);
  EXPECT_FALSE(backward.tls);

  const auto secure = parsed("secure+http://h:1");
  EXPECT_EQ(secure.modifiers, (Strings{"secure"}));
  EXPECT_EQ(secure.scheme, "http");
  EXPECT_TRUE(secure.tls);
  EXPECT_TRUE(secure.ssl);

  const auto tls = parsed("http+tls://h:1");
  EXPECT_TRUE(tls.tls);
  EXPECT_FALSE(tls.ssl);

  const auto wss = parsed("wss://h:1");
  EXPECT_TRUE(wss.tls);
  EXPECT_TRUE(wss.modifiers.empty());

  const auto fixed = parsed("ws{10.0.0.5:80}://:8080");
  EXPECT_EQ(fixed.protocols, (Strings{"ws"}));
  EXPECT_EQ(fixed.fixed_target, "10.0.0.5:80");
  EXPECT_EQ(fixed.port, 8080);

  // A '+' inside braces belongs to the token.
  const auto plus_target = parsed("raw{a+b:1}+http://:1");
  EXPECT_EQ(plus_target.protocols, (Strings{"raw", "http"}));
  EXPECT_EQ(plus_target.fixed_target, "a+b:1");

  EXPECT_EQ(parsed("backward://:1").protocols, (Strings{"backward"}));
  EXPECT_EQ(parsed("echo+direct+https+listen+rebind+bind+redir://:1").protocols.size(), 7u);
}

TEST(VexoUriParse, EndpointsAndDefaultPorts) {
  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"socks5://10.0.0.1", "10.0.0.1", 8080},
      {"ssh://10.0.0.1", "10.0.0.1", 22},
      {"direct://10.0.0.1", "10.0.0.1", 0},
      // Only the whole scheme text picks a default.
      {"http+ssh://10.0.0.1", "10.0.0.1", 8080},
      {"http://", "", 0},
      {"http://:0", "", 0},
      {"socks5://[::1]:1080", "::1", 1080},
      {"tunnel://{10.0.0.5:443}", "10.0.0.5", 443},
      {"http://host:+80", "host", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto u = parsed(c.text);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
  }
  EXPECT_EQ(parsed("tunnel://{10.0.0.5:443}").fixed_target, "10.0.0.5:443");
}

TEST(VexoUriParse, CredentialsFromUserInfoOrFragment) {
  const auto ss = parsed("ss://aes-256-gcm:p@ss:w@rd@10.0.0.1:8388");
  EXPECT_EQ(ss.username, "aes-256-gcm");
  EXPECT_EQ(password_of(ss), "p@ss:w@rd");
  EXPECT_EQ(ss.host, "10.0.0.1");

  const auto no_colon = parsed("trojan://secret@h:443");
  EXPECT_EQ(no_colon.username, "");
  EXPECT_EQ(password_of(no_colon), "secret");

  const auto empty = parsed("http://@h:1");
  EXPECT_EQ(empty.username, "");
  EXPECT_EQ(password_of(empty), "");

  const auto from_fragment = parsed("http://h:1#user:pass");
  EXPECT_EQ(from_fragment.username, "user");
  EXPECT_EQ(password_of(from_fragment), "pass");
  EXPECT_EQ(from_fragment.fragment, "user:pass");

  const auto fragment_ignored = parsed("http://a:b@h:1#user:pass");
  EXPECT_EQ(fragment_ignored.username, "a");
  EXPECT_EQ(password_of(fragment_ignored), "b");
  EXPECT_EQ(fragment_ignored.fragment, "user:pass");

  const auto empty_fragment = parsed("http://h:1#");
  EXPECT_FALSE(empty_fragment.username);
  EXPECT_FALSE(empty_fragment.password);
  EXPECT_EQ(empty_fragment.fragment, "");

  // An '@' in square brackets is not the end of the user information.
  const auto bracketed = parsed("http://u:p@[::1]:1");
  EXPECT_EQ(bracketed.host, "::1");
  // An unclosed '[' in a password does not hide the '@' that ends it.
  const auto open_bracket = parsed("http://u:pa[ss@h:1");
  EXPECT_EQ(password_of(open_bracket), "pa[ss");
  EXPECT_EQ(open_bracket.host, "h");
}

TEST(VexoUriParse, UnixSocketUris) {
  const auto relative = parsed("unix://tmp/s.sock");
  EXPECT_EQ(relative.unix_path, "/tmp/s.sock");
  EXPECT_EQ(relative.host, "");
  EXPECT_EQ(relative.port, 0);

  const auto with_at = parsed("unix://user@h/x#u:p");
  EXPECT_EQ(with_at.unix_path, "/user@h/x");
  EXPECT_FALSE(with_at.username);
  EXPECT_FALSE(with_at.password);
  EXPECT_EQ(with_at.fragment, "u:p");

  const auto with_modifier = parsed("unix+tls:///run/a?rule=r");
  EXPECT_EQ(with_modifier.unix_path, "/run/a");
  EXPECT_EQ(with_modifier.rule, "r");
  EXPECT_TRUE(with_modifier.tls);
}

TEST(VexoUriParse, PathLocalBindAndPlugins) {
  const auto u = parsed("ssr://h:1/@10.0.0.2,plain,origin=x");
  EXPECT_EQ(u.local_bind, "10.0.0.2");
  EXPECT_EQ(u.plugins, (std::vector<VexoPlugin>{{"plain", std::nullopt}, {"origin", "x"}}));

  EXPECT_EQ(parsed("ssr://h:1//@10.0.0.2").local_bind, "10.0.0.2");
  EXPECT_TRUE(parsed("ssr://h:1/").plugins.empty());
  EXPECT_FALSE(parsed("ssr://h:1/").local_bind);

  struct Case {
    const char* path;
    PluginPath expected;
  };
  const std::vector<Case> cases = {
      {"@", {"", {}}},
      {"@10.0.0.2:5000", {"10.0.0.2:5000", {}}},
      {"ignored/@b,verify_simple=", {"b", {{"verify_simple", ""}}}},
      {"///plain,,origin", {std::nullopt, {{"plain", std::nullopt}, {"origin", std::nullopt}}}},
      {"a=b=c", {std::nullopt, {{"a", "b=c"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parse_plugin_path(std::string_view(c.path)), c.expected);
  }
  EXPECT_EQ(parse_plugin_path(std::nullopt), PluginPath{});
}

TEST(VexoUriParse, QueryItems) {
  struct Case {
    const char* query;
    UriQuery expected;
  };
  const std::vector<Case> cases = {
      {"rule=a&rule=b", {"b", std::nullopt, std::nullopt}},
      {"rule=a&rule=", {"a", std::nullopt, std::nullopt}},
      {"x", {std::nullopt, std::nullopt, "x"}},
      {"rule=", {std::nullopt, std::nullopt, "rule="}},
      {"rules_file=f&Rule=x", {std::nullopt, "f", std::nullopt}},
      {"rule=a=b&rules_file=f", {"a=b", "f", std::nullopt}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_uri_query(c.query), c.expected);
  }
}

TEST(VexoUriParse, RawKeepsTheWholeInput) {
  EXPECT_EQ(parsed("http://10.0.0.1:1;junk").raw, "http://10.0.0.1:1;junk");
  const auto chain = parsed("http://10.0.0.1:1__socks5://10.0.0.2:2");
  EXPECT_EQ(chain.raw, "http://10.0.0.1:1__socks5://10.0.0.2:2");
  EXPECT_EQ(chain.scheme, "http");
  EXPECT_EQ(chain.port, 1);
}

TEST(VexoUriParse, FailuresWithExactMessages) {
  using K = CompatError::Kind;
  expect_failures(parse_vexo_uri, {
      {"x", K::InvalidUri, "invalid URI: missing scheme in URI: x"},
      {"", K::InvalidUri, "invalid URI: missing scheme in URI: "},
      {"user:pass@host:1", K::InvalidUri, "invalid URI: missing scheme in URI: ****@host:1"},
      {"host:1#user:pass", K::InvalidUri, "invalid URI: missing scheme in URI: host:1#****"},
      {"ws{a{b}}://:1", K::InvalidUri, "invalid URI: nested fixed-target braces are not valid"},
      {"ws}://:1", K::InvalidUri, "invalid URI: unmatched fixed-target brace"},
      {"ws{a:1://:1", K::InvalidUri, "invalid URI: unterminated fixed-target brace"},
      {"{a:1}ws://:1", K::InvalidUri, "invalid URI: malformed fixed-target protocol token"},
      {"ws{a:1}x://:1", K::InvalidUri, "invalid URI: malformed fixed-target protocol token"},
      {"ws{}://:1", K::InvalidUri, "invalid URI: fixed-target protocol token has an empty or malformed target"},
      {"ws{a}{b}://:1", K::InvalidUri, "invalid URI: fixed-target protocol token has an empty or malformed target"},
      {"http{10.0.0.5:80}://:1", K::InvalidUri, "invalid URI: fixed target is not supported on 'http'"},
      {"ws{a:1}+raw{b:2}://:1", K::InvalidUri, "invalid URI: URI contains more than one fixed-target protocol token"},
      {"+http://h:1", K::InvalidUri, "invalid URI: empty protocol or modifier in scheme"},
      {"http+://h:1", K::InvalidUri, "invalid URI: empty protocol or modifier in scheme"},
      {"://h:1", K::InvalidUri, "invalid URI: empty protocol or modifier in scheme"},
      {"tls+in://h:1", K::InvalidUri, "invalid URI: URI scheme has no protocol"},
      {"HTTP://10.0.0.1", K::UnsupportedProtocol, "unsupported protocol: HTTP"},
      {"http+bogus+nope://h:1", K::UnsupportedProtocol, "unsupported protocol: bogus"},
      {"unix://", K::InvalidUri, "invalid URI: unix:// URI requires a path (e.g. unix:///tmp/socket)"},
      {"unix+in://?x", K::InvalidUri, "invalid URI: unix:// URI requires a path (e.g. unix:///tmp/socket)"},
      {"tunnel://{}", K::InvalidUri, "invalid URI: fixed target braces are malformed or empty"},
      {"tunnel://{a:1", K::InvalidUri, "invalid URI: fixed target braces are malformed or empty"},
      {"ws{a:1}://{b:2}", K::InvalidUri, "invalid URI: fixed target is specified both in the protocol and endpoint"},
      {"http://a{b}:1", K::InvalidUri, "invalid URI: fixed target braces are malformed"},
      {"ws{a}://:1", K::InvalidUri, "invalid URI: fixed target must contain a non-empty host and port"},
      {"ws{:1}://:1", K::InvalidUri, "invalid URI: fixed target must contain a non-empty host and port"},
      {"tunnel://{a:x}", K::InvalidUri, "invalid URI: invalid port 'x': invalid digit found in string"},
      {"socks5://[::1]", K::InvalidUri, "invalid URI: expected ':' after IPv6 bracket"},
      {"socks5://[::1", K::InvalidUri, "invalid URI: unterminated IPv6 bracket"},
      {"http://h:", K::InvalidUri, "invalid URI: empty port"},
      {"http://h:65536", K::InvalidUri, "invalid URI: invalid port '65536': number too large to fit in target type"},
      {"http://::1:80", K::InvalidUri,
       "invalid URI: endpoint '::1:80' contains multiple ':' separators; use [ipv6]:port form for IPv6 literals"},
      {"http://h:1/x", K::InvalidUri,
       "invalid URI: unknown vexo plugin 'x'; existing plugins: plain, origin, http_simple, tls1.2_ticket_auth, "
       "verify_simple, verify_deflate"},
      {"ssr://h:1/@b,plain,Origin", K::InvalidUri,
       "invalid URI: unknown vexo plugin 'Origin'; existing plugins: plain, origin, http_simple, tls1.2_ticket_auth, "
       "verify_simple, verify_deflate"},
      {"http://h:1]__x", K::InvalidUri, "invalid URI: chain URI has unmatched ']': http://h:1]__x"},
  });
}

}  // namespace
}  // namespace oxbrow::vexo
