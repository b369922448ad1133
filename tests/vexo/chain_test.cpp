#include <gtest/gtest.h>

#include "vexo/expect_failures.hpp"

#include "vexo/chain.hpp"
#include "vexo/redact.hpp"

namespace oxbrow::vexo {
namespace {

VexoChain parsed(std::string_view text) {
  auto r = parse_vexo_chain(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error();
  return r ? std::move(*r) : VexoChain{};
}

TEST(VexoChainParse, HopsInOrderWithTheirOwnRawText) {
  const auto two = parsed("http://10.0.0.1:8080__socks5://10.0.0.2:1080");
  ASSERT_EQ(two.hops.size(), 2u);
  EXPECT_EQ(two.raw, "http://10.0.0.1:8080__socks5://10.0.0.2:1080");
  EXPECT_EQ(two.hops[0].raw, "http://10.0.0.1:8080");
  EXPECT_EQ(two.hops[1].raw, "socks5://10.0.0.2:1080");
  EXPECT_EQ(two.hops[1].scheme, "socks5");
  EXPECT_EQ(two.redacted_display(), "http://10.0.0.1:8080__socks5://10.0.0.2:1080");

  const auto bracketed = parsed("socks5://[::1]:1080__http://10.0.0.1:1");
  ASSERT_EQ(bracketed.hops.size(), 2u);
  EXPECT_EQ(bracketed.hops[0].host, "::1");

  // "__" inside square brackets or braces does not split.
  EXPECT_EQ(parsed("socks5://[a__b]:1").hops.size(), 1u);
  EXPECT_EQ(parsed("tunnel://{a__b:1}").hops.size(), 1u);

  const auto single = parsed("http://10.0.0.1:1");
  ASSERT_EQ(single.hops.size(), 1u);
  EXPECT_EQ(single.redacted_display(), "http://10.0.0.1:1");
}

TEST(VexoChainParse, DisplayHidesEveryHopsCredentials) {
  const auto chain = parsed("http://a:b@10.0.0.1:1__ss://aes-256-gcm:pw@10.0.0.2:2__socks5://10.0.0.3:3#u:p");
  EXPECT_EQ(chain.redacted_display(),
            "http://****:****@10.0.0.1:1__ss://****:****@10.0.0.2:2__socks5://****:****@10.0.0.3:3");
}

TEST(VexoChainParse, UnsupportedHopsByWholeScheme) {
  const auto chain = parsed("http://h:1__direct://h:2__ssh://h:3__http+ssh://h:4__redir://h:5");
  using Pairs = std::vector<std::pair<std::size_t, std::string>>;
  EXPECT_EQ(chain.unsupported_hops(), (Pairs{{1, "direct"}, {2, "ssh"}, {4, "redir"}}));
  EXPECT_TRUE(parsed("http://h:1").unsupported_hops().empty());
}

TEST(VexoChainParse, FailuresQuoteTheRedactedChain) {
  using K = CompatError::Kind;
  expect_failures(parse_vexo_chain, {
      {"http://10.0.0.1:1;socks5://10.0.0.2:1", K::InvalidUri,
       "invalid URI: semicolon and comma are not chain separators in vexo; use '__' (double underscore) to separate "
       "hops: http://10.0.0.1:1;socks5://10.0.0.2:1"},
      {"http://u:p@10.0.0.1:1;x", K::InvalidUri,
       "invalid URI: semicolon and comma are not chain separators in vexo; use '__' (double underscore) to separate "
       "hops: http://****@10.0.0.1:1;x"},
      {"__http://10.0.0.1:1", K::InvalidUri,
       "invalid URI: chain URI has leading or trailing '__' separator: __http://10.0.0.1:1"},
      {"http://10.0.0.1:1__", K::InvalidUri,
       "invalid URI: chain URI has leading or trailing '__' separator: http://10.0.0.1:1__"},
      {"__", K::InvalidUri, "invalid URI: chain URI has leading or trailing '__' separator: __"},
      {"a____b", K::InvalidUri, "invalid URI: chain URI has doubled '____' separator: a____b"},
      {"http://u:p@h:1____socks5://v:q@h:2", K::InvalidUri,
       "invalid URI: chain URI has doubled '____' separator: http://****@h:1____socks5://****@h:2"},
      {"http://{h:1", K::InvalidUri, "invalid URI: chain URI has unmatched '{': http://{h:1"},
      {"http://[::1]:1__x{", K::InvalidUri, "invalid URI: chain URI has unmatched ']': http://[::1]:1__x{"},
      {"http://h:1}", K::InvalidUri, "invalid URI: chain URI has unmatched '}': http://h:1}"},
      {"socks5://[::1:1", K::InvalidUri, "invalid URI: chain URI has unmatched '[': socks5://[::1:1"},
      {"", K::InvalidUri, "invalid URI: chain URI has empty hop segment: "},
      {"_", K::InvalidUri, "invalid URI: missing scheme in URI: _"},
      // Three underscores are one separator and a hop beginning with '_'.
      {"http://h:1___socks5://h:2", K::UnsupportedProtocol, "unsupported protocol: _socks5"},
      {"http://h:1__bogus://h:2", K::UnsupportedProtocol, "unsupported protocol: bogus"},
      {"http://h:1__x", K::InvalidUri, "invalid URI: missing scheme in URI: x"},
  });
}

TEST(VexoRedactText, MasksUserInformationAndFragmentsInEveryPiece) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  const std::vector<Case> cases = {
      {"round_robin", "round_robin"},
      {"socks5://u:p@h:1", "socks5://****@h:1"},
      {"u:p@h:1", "****@h:1"},
      {"http://h:1#u:p", "http://h:1#****"},
      {"a@b__c@d", "****@b__****@d"},
      {"--ssl=user:pw@x", "****@x"},
      {"http://[a@b]:1", "http://[a@b]:1"},
      {"a____b", "a____b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact_vexo_text(c.text), c.redacted);
  }
}

}  // namespace
}  // namespace oxbrow::vexo
