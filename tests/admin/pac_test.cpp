/*
 * Checks the proxy auto-config script that is built from the settings, and the escaping of text
 * placed in it. The script is compared as a whole, so a change in spacing, order or line ends
 * fails the test. The escaping is tested alone and then once through render_pac_file.
 */
#include <string>

#include <gtest/gtest.h>

#include "admin/pac.hpp"

namespace oxbrow::admin {
namespace {

config::PacSettings pac(std::vector<std::string> hosts, std::vector<std::string> suffixes, bool fallback = true,
                        std::string proxy = "127.0.0.1:3128") {
  return config::PacSettings{"/pac", std::move(proxy), std::move(hosts), std::move(suffixes), fallback};
}

TEST(PacFile, RendersTheScriptLineByLine) {
  EXPECT_EQ(render_pac_file(pac({}, {})),
            "function FindProxyForURL(url, host) {\n"
            "  if (isPlainHostName(host)) return \"DIRECT\";\n"
            "  return \"PROXY 127.0.0.1:3128; DIRECT\";\n"
            "}\n");
  // Hosts are sorted by byte value, so "Zeta" comes before "alpha", and the repeated "beta" stays.
  // A host entry matches itself and the names below it, a suffix only the names below it. Without
  // the fallback, "; DIRECT" is missing from the last line.
  EXPECT_EQ(render_pac_file(pac({"beta", "alpha", "beta", "Zeta"}, {"corp"}, false)),
            "function FindProxyForURL(url, host) {\n"
            "  if (isPlainHostName(host)) return \"DIRECT\";\n"
            "  var directHosts = [\"Zeta\", \"alpha\", \"beta\", \"beta\"];\n"
            "  for (var i = 0; i < directHosts.length; i++) {\n"
            "    if (host == directHosts[i] || shExpMatch(host, \"*.\" + directHosts[i]))\n"
            "      return \"DIRECT\";\n"
            "  }\n"
            "  var directSuffixes = [\"corp\"];\n"
            "  for (var i = 0; i < directSuffixes.length; i++) {\n"
            "    if (shExpMatch(host, \"*.\" + directSuffixes[i]))\n"
            "      return \"DIRECT\";\n"
            "  }\n"
            "  return \"PROXY 127.0.0.1:3128\";\n"
            "}\n");
  // An empty proxy is written as it stands, and the path at which the script is served does not
  // appear in its text.
  auto odd = pac({}, {}, true, "");
  odd.path = "/secret-path";
  const auto text = render_pac_file(odd);
  EXPECT_NE(text.find("  return \"PROXY ; DIRECT\";\n"), std::string::npos);
  EXPECT_EQ(text.find("secret-path"), std::string::npos);
}

TEST(PacFile, EscapesWhatCouldEndTheLiteral) {
  struct Case {
    std::string in, out;
  };
  // U+2028 and U+2029 are escaped because older JavaScript engines take them as line ends inside a
  // string. Their neighbour U+2027 differs only in the last byte and stays, so the check has to
  // look at all three bytes. The single quote needs no escape between double quotes.
  const Case cases[] = {
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\t\n\r", "\\t\\n\\r"},
      {std::string("\x01\x1b", 2), "\\u0001\\u001b"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", "x\\u2028y\\u2029"},
      {"it's/\x7F\xC3\xA9\xE2\x80\xA7", "it's/\x7F\xC3\xA9\xE2\x80\xA7"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_js_string(c.in), c.out) << c.in;
  // Shows that the renderer applies the escaping to host names.
  EXPECT_NE(render_pac_file(pac({"a\"b"}, {})).find("[\"a\\\"b\"]"), std::string::npos);
}

}  // namespace
}  // namespace oxbrow::admin
