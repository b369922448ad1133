#include <gtest/gtest.h>

#include "expect_failures.hpp"
#include "vexo/native_chain.hpp"

namespace oxbrow::vexo {
namespace {

std::string native(std::string_view vexo) {
  auto chain = parse_vexo_chain(vexo);
  EXPECT_TRUE(chain.has_value()) << vexo;
  return chain ? native_chain_text(chain->hops) : std::string();
}

TEST(NativeHopUri, SchemesCredentialsEndpointsAndSuffixes) {
  struct Case {
    const char* vexo;
    const char* native;
  } cases[] = {
      {"https://h:443", "http+tls://h:443"},
      {"wss://h:443", "ws+tls://h:443"},
      {"h2://h:443", "h2+tls://h:443"},
      {"socks4a://h:1080", "socks4://h:1080"},
      {"socks5+tls://h:1080", "socks5+tls://h:1080"},
      {"http://a b:c@d@h:80", "http://a%20b:c%40d@h:80"},
      {"ss://aes-256-gcm:p:w@h:8388", "ss://aes-256-gcm:p%3Aw@h:8388"},
      {"http://:secret@h:80", "http://secret@h:80"},
      {"socks5://[::1]:1080", "socks5://[::1]:1080"},
      {"raw{10.1.2.3:443}://h:1", "raw://10.1.2.3:443"},
      {"ssr://h:1/,tls1.2_ticket_auth,verify_simple", "ssr://h:1/,tls1.2_ticket_auth,verify_simple"},
      {"http://h:80?rule=ads", "http://h:80?rule=ads"},
      {"http://u:p@h:80/@10.0.0.1#frag", "http://u:p@h:80@10.0.0.1#frag"},
      {"http://h:80#frag", "http://frag@h:80"},
      {"ssh://u:p@h#x", "ssh://u:p@h:22"},
      {"unix:///run/p.sock", "unix:///run/p.sock"},
      {"http://10.0.0.1:8080__socks5://10.0.0.2:1080", "http://10.0.0.1:8080__socks5://10.0.0.2:1080"},
  };
  for (const auto& c : cases) EXPECT_EQ(native(c.vexo), c.native) << c.vexo;
}

TEST(NativeHopUri, CredentialsFromTheFragmentStayOutOfTheFragment) {
  EXPECT_EQ(native("socks5://h:1080#user:pass"), "socks5://user:pass@h:1080");
  // With user information the fragment is not the credentials and is kept.
  EXPECT_EQ(native("socks5://a:b@h:1080#note"), "socks5://a:b@h:1080#note");
}

TEST(NativeHopUri, QuicHopsKeepCertificateVerification) {
  EXPECT_EQ(native("quic://h:443?rule=r"), "quic://h:443?rule=r");
  EXPECT_EQ(native("h3://h:443"), "h3://h:443");
}

TEST(NativeChainFromVexo, RefusalsInOrder) {
  const auto convert = [](std::string_view text) -> core::Result<core::ProxyChain, CompatError> {
    auto chain = parse_vexo_chain(text);
    if (!chain) return core::unexpected(chain.error());
    return native_chain_from_vexo(*chain);
  };
  expect_failures(convert, {
      {"direct://__http+in://u:p@h:1", CompatError::Kind::UnsupportedFeature, "unsupported feature: backward-upstream"},
      {"direct://", CompatError::Kind::UnsupportedFeature, "unsupported feature: chain-unsupported-hop"},
      {"http://h:1/@eth0", CompatError::Kind::UnsupportedFeature, "unsupported feature: local-bind"},
      {"ssr://h:1/,origin=x", CompatError::Kind::UnsupportedFeature, "unsupported feature: plugin"},
      {"http+socks5://h:1", CompatError::Kind::UnsupportedFeature, "unsupported feature: scheme"},
  });
  auto chain = parse_vexo_chain("http://u:p@h:1__direct://__ssh://h");
  ASSERT_TRUE(chain.has_value());
  auto refused = native_chain_from_vexo(*chain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "vexo chain 'http://****:****@h:1__direct://:0__ssh://h:22' contains unsupported hop role(s): direct, ssh");

  auto ok = convert("http://10.0.0.1:8080__https://10.0.0.2:443/@10.0.0.9");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->hops.size(), 2u);
}

TEST(ListenBindText, ValuesAndUris) {
  struct Case {
    const char* value;
    const char* bind;
  } cases[] = {
      {":8080", "0.0.0.0:8080"}, {"8080", "0.0.0.0:8080"},           {"127.0.0.1:53", "127.0.0.1:53"},
      {"", "0.0.0.0:0"},         {":", "0.0.0.0:0"},                 {"socks5://:9000", "0.0.0.0:9000"},
      {"socks5://[::1]:9000", "[::1]:9000"}, {"nonsense://x", "0.0.0.0:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(listen_bind_text(c.value), c.bind) << c.value;
}

TEST(SsrPlugins, OptionsAreRefused) {
  EXPECT_EQ(check_ssr_plugins({{"plain", std::nullopt}, {"origin", ""}}),
            "vexo plugin 'origin' options are not supported by the bounded compatibility implementation");
  EXPECT_EQ(check_ssr_plugins({{"plain", std::nullopt}}), std::nullopt);
}

}  // namespace
}  // namespace oxbrow::vexo
