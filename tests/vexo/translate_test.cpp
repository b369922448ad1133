#include <gtest/gtest.h>

#include "vexo/tier.hpp"
#include "translate_support.hpp"

namespace oxbrow::vexo {
namespace {

using testing::expect_loads;
using testing::note_keys;
using testing::translate;

TEST(Translate, TheDefaultListenerWithOneRemoteIsADropIn) {
  const auto r = translate({"-l", "http+socks4+socks5://:8080", "-r", "socks5://10.0.0.1:1080"});
  EXPECT_TRUE(r.notes.empty());
  EXPECT_EQ(tier_name(aggregate_tier(r.warnings(), r.unsupported_features())), "drop_in");
  EXPECT_EQ(r.toml,
            "version = 1\n"
            "\n"
            "[[listeners]]\n"
            "name = \"vexo-local-0\"\n"
            "bind = \"0.0.0.0:8080\"\n"
            "protocols = [\n"
            "    \"http\",\n"
            "    \"socks4\",\n"
            "    \"socks5\",\n"
            "]\n"
            "\n"
            "[[upstreams]]\n"
            "id = \"vexo-upstream-0\"\n"
            "uri = \"socks5://10.0.0.1:1080\"\n"
            "\n"
            "[[upstream_groups]]\n"
            "id = \"vexo-chain\"\n"
            "scheduler = \"first-available\"\n"
            "members = [\"vexo-upstream-0\"]\n"
            "fallback = \"reject\"\n"
            "\n"
            "[[rules]]\n"
            "id = \"vexo-default\"\n"
            "any = true\n"
            "upstream_group = \"vexo-chain\"\n");
  expect_loads(r.toml);
}

}  // namespace
}  // namespace oxbrow::vexo
