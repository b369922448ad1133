#include <gtest/gtest.h>

#include <string>

#include "embed/embed.hpp"
#include "embed/vexo_redact.hpp"

namespace oxbrow::embed {
namespace {

TEST(RedactUriCredentials, MasksTheUserInformationOfEveryUriInAText) {
  const struct {
    std::string_view text;
    std::string_view redacted;
  } cases[] = {
      {"no uri here: user:pw@host", "no uri here: user:pw@host"},
      {"dial socks5://u:p@h:1 and http://x@y:2/path failed",
       "dial socks5://****:****@h:1 and http://****:****@y:2/path failed"},
      {"'ss://k:v@[::1]:8388'", "'ss://****:****@[::1]:8388'"},
      {"(http://h:1#frag) http://h:1#u:p http://h:1#a@b", "(http://h:1#frag) http://h:1#**** http://h:1#****"},
      // A '[' that never closes hides no '@'.
      {"http://u:p[ss@h:1", "http://****:****@h:1"},
      // Unicode white space ends a token as ASCII white space does.
      {"http://u:p@h:1\u00a0http://v:q@h:2", "http://****:****@h:1\u00a0http://****:****@h:2"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_uri_credentials(c.text), c.redacted) << c.text;
}

TEST(RedactedChainText, ShowsParsedHopsRedactedAndMasksTheOthers) {
  const struct {
    std::string_view text;
    std::string_view redacted;
  } cases[] = {
      {"socks5://u:p@127.0.0.1:1080__http://127.0.0.1:8080",
       "socks5://****:****@127.0.0.1:1080__http://127.0.0.1:8080"},
      {"socks5://u:p@127.0.0.1:1080__bad://x:y@h:1#a:b", "socks5://****:****@127.0.0.1:1080__bad://****:****@h:1#****"},
      {"nope x@y__", "****:****@y__"},
      // The separator inside braces and brackets does not cut.
      {"{a__b}://u@h__", "{a__b}://****:****@h__"},
      {"]__x", "]__x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_chain_text(c.text), c.redacted) << c.text;
}

TEST(ScrubChainCredentials, MasksRawAndPercentEncodedCredentialsLongestFirst) {
  auto chain = vexo::parse_vexo_chain("socks5://u:pa%20ss@127.0.0.1:1080__http://userx:pa@127.0.0.1:8080");
  ASSERT_TRUE(chain) << chain.error();
  // The parser keeps credentials as written, so the encoded form is encoded once more.
  EXPECT_EQ(scrub_chain_credentials("saw 'pa%20ss', pa%2520ss and userx:pa; unsupported u", *chain),
            "saw '****', **** and ****:****; unsupported ****");
}

TEST(OutboundConnectorFromVexoUri, BuildsOneUpstreamOrADirectConnector) {
  auto chained = OutboundConnector::from_vexo_uri("socks5://u:p@127.0.0.1:1080__http://127.0.0.1:8080");
  ASSERT_TRUE(chained) << chained.error().to_string();
  EXPECT_EQ(chained->upstream_count(), 1u);
  EXPECT_EQ(chained->hop_count(), 2u);
  auto direct = OutboundConnector::from_vexo_uri("direct://");
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(direct->upstream_count(), 0u);
  EXPECT_EQ(direct->hop_count(), 0u);
}

TEST(OutboundConnectorFromVexoUri, RefusalsQuoteTheChainWithoutCredentials) {
  const struct {
    std::string_view uri;
    EmbedError::Kind kind;
    std::string_view text;
  } cases[] = {
      {"socks5://u:p@127.0.0.1:1080__bad://x:y@h:1#a:b", EmbedError::Kind::UnsupportedFeature,
       "unsupported feature: bad: invalid vexo chain 'socks5://****:****@127.0.0.1:1080__bad://****:****@h:1#****': "
       "unsupported protocol: bad"},
      {"http://a:b@[::1]:1__", EmbedError::Kind::Config,
       "config error: invalid vexo chain 'http://****:****@[::1]:1__': invalid URI: chain URI has leading or trailing "
       "'__' separator: http://****:****@[::1]:1__"},
      {"ssh://u:pw@h:22", EmbedError::Kind::UnsupportedFeature,
       "unsupported feature: chain-unsupported-hop: vexo chain 'ssh://****:****@h:22' failed translation: "
       "unsupported feature: chain-unsupported-hop"},
  };
  for (const auto& c : cases) {
    auto made = OutboundConnector::from_vexo_uri(c.uri);
    ASSERT_FALSE(made) << c.uri;
    EXPECT_EQ(made.error().kind(), c.kind) << c.uri;
    EXPECT_EQ(made.error().to_string(), c.text) << c.uri;
  }
}

}  // namespace
}  // namespace oxbrow::embed
