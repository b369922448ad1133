#include <gtest/gtest.h>

#include "vexo/native.hpp"

namespace oxbrow::vexo {
namespace {

NativeListener listener(std::string name, std::vector<std::string> protocols) {
  NativeListener l;
  l.name = std::move(name);
  l.bind = "0.0.0.0:1080";
  l.protocols = std::move(protocols);
  return l;
}

TEST(NativeWriter, AnEmptyDocumentIsTwoLines) {
  EXPECT_EQ(serialize_native_document(NativeDocument{}), "version = 1\nlisteners = []\n");
}

TEST(NativeWriter, ListenerKeysComeBeforeItsTablesInRecordOrder) {
  NativeDocument d;
  NativeListener l = listener("a", {"ws"});
  l.reuse_port = true;
  l.fixed_target = "10.0.0.5:80";
  l.local_bind = "10.0.0.2";
  l.auth = NativeListenerAuth{"password", "u", core::SecretString("p")};
  l.udp = NativeListenerUdp{"echo", "0.0.0.0:9000", std::nullopt};
  l.ssr = NativeSsr{};
  l.transparent = NativeTransparent{true, "redir"};
  l.unix = NativeUnix{"/tmp/s", false};
  l.tls = NativeListenerTls{"c.pem", std::nullopt, std::vector<std::string>{}};
  d.listeners.push_back(std::move(l));
  d.listeners.push_back(listener("b", {"socks5"}));
  EXPECT_EQ(serialize_native_document(d),
            "version = 1\n"
            "\n[[listeners]]\n"
            "name = \"a\"\nbind = \"0.0.0.0:1080\"\nprotocols = [\"ws\"]\nreuse_port = true\n"
            "fixed_target = \"10.0.0.5:80\"\nlocal_bind = \"10.0.0.2\"\n"
            "\n[listeners.auth]\ntype = \"password\"\nusername = \"u\"\npassword = \"p\"\n"
            "\n[listeners.udp]\nmode = \"echo\"\nbind = \"0.0.0.0:9000\"\n"
            "\n[listeners.ssr]\n"
            "\n[listeners.transparent]\nenabled = true\nprotocol = \"redir\"\n"
            "\n[listeners.unix]\npath = \"/tmp/s\"\nunlink_existing = false\n"
            "\n[listeners.tls]\ncert = \"c.pem\"\nalpn = []\n"
            "\n[[listeners]]\n"
            "name = \"b\"\nbind = \"0.0.0.0:1080\"\nprotocols = [\"socks5\"]\n");
}

TEST(NativeWriter, RulesNestTheirMatchAlternatives) {
  NativeDocument d;
  NativeMatchExpr host{"tcp", R"(^(?:a\.b))", std::nullopt, {}};
  NativeMatchExpr port{"tcp", std::nullopt, R"(^(?:a\.b))", {}};
  NativeMatchExpr nested{std::nullopt, std::nullopt, std::nullopt, {NativeMatchExpr{"udp", std::nullopt, std::nullopt, {}}}};
  NativeRule routed{"r", false, "g", std::nullopt, NativeMatchExpr{std::nullopt, std::nullopt, std::nullopt, {host, port, nested}},
                    std::nullopt, std::nullopt};
  NativeRule block{"b", false, "", std::nullopt, std::nullopt, R"(^(?:ads\.))", "blocked"};
  NativeRule udp{"u", false, "", true, NativeMatchExpr{"udp", std::nullopt, std::nullopt, {}}, std::nullopt, std::nullopt};
  d.rules = {block, routed, udp};
  EXPECT_EQ(serialize_native_document(d),
            "version = 1\nlisteners = []\n"
            "\n[[rules]]\nid = \"b\"\nany = false\nhost_regex = '^(?:ads\\.)'\nreject = \"blocked\"\n"
            "\n[[rules]]\nid = \"r\"\nany = false\nupstream_group = \"g\"\n"
            "\n[[rules.match.any_of]]\ntransport = \"tcp\"\nhost_regex = '^(?:a\\.b)'\n"
            "\n[[rules.match.any_of]]\ntransport = \"tcp\"\ndestination_port_regex = '^(?:a\\.b)'\n"
            "\n[[rules.match.any_of]]\n"
            "\n[[rules.match.any_of.any_of]]\ntransport = \"udp\"\n"
            "\n[[rules]]\nid = \"u\"\nany = false\ndirect = true\n"
            "\n[rules.match]\ntransport = \"udp\"\n");
}

TEST(NativeWriter, UpstreamsGroupsReverseTunnelsAndAdminInDocumentOrder) {
  NativeDocument d;
  d.admin = NativeAdmin{};
  d.reverse_clients.push_back({"c", "10.0.0.1:9000", "http://10.0.0.1:9000", "u", core::SecretString("p"), 2,
                               "127.0.0.1", 8080, std::nullopt, true});
  d.reverse_clients.push_back({"d", "10.0.0.1:9000", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, "vexo-local-0", true});
  d.reverse_servers.push_back({"s", "0.0.0.0:1", "0.0.0.0:2", std::nullopt, std::nullopt, true});
  d.upstream_groups.push_back({"g", "round-robin", {"a", "b"}, "reject"});
  d.upstreams.push_back({"a", "socks5://10.0.0.1:1080", NativeHealth{"30s"}});
  d.upstreams.push_back({"b", "http://10.0.0.2:80", std::nullopt});
  const std::string text = serialize_native_document(d);
  EXPECT_EQ(text,
            "version = 1\nlisteners = []\n"
            "\n[[upstreams]]\nid = \"a\"\nuri = \"socks5://10.0.0.1:1080\"\n"
            "\n[upstreams.health]\ninterval = \"30s\"\n"
            "\n[[upstreams]]\nid = \"b\"\nuri = \"http://10.0.0.2:80\"\n"
            "\n[[upstream_groups]]\nid = \"g\"\nscheduler = \"round-robin\"\nmembers = [\n    \"a\",\n    \"b\",\n]\n"
            "fallback = \"reject\"\n"
            "\n[[reverse_servers]]\nid = \"s\"\ncontrol_bind = \"0.0.0.0:1\"\nexternal_bind = \"0.0.0.0:2\"\n"
            "vexo_compat = true\n"
            "\n[[reverse_clients]]\nid = \"c\"\nserver_addr = \"10.0.0.1:9000\"\nserver_uri = \"http://10.0.0.1:9000\"\n"
            "auth_username = \"u\"\nauth_password = \"p\"\nparallel_connections = 2\n"
            "default_target_host = \"127.0.0.1\"\ndefault_target_port = 8080\nvexo_compat = true\n"
            "\n[[reverse_clients]]\nid = \"d\"\nserver_addr = \"10.0.0.1:9000\"\n"
            "default_target_listener = \"vexo-local-0\"\nvexo_compat = true\n"
            "\n[admin.pac]\n");
  EXPECT_EQ(serialize_native_document(d), text);
}

TEST(NativeWriter, StaticContentFollowsThePacTable) {
  NativeDocument d;
  d.admin = NativeAdmin{NativePac{"/proxy.pac", "127.0.0.1:8080", true}, {{"/a", "it's\nbody"}}};
  EXPECT_EQ(serialize_native_document(d),
            "version = 1\nlisteners = []\n"
            "\n[admin.pac]\npath = \"/proxy.pac\"\nproxy = \"127.0.0.1:8080\"\ndirect_fallback = true\n"
            "\n[[admin.static_content]]\npath = \"/a\"\nbody = \"\"\"\nit's\nbody\"\"\"\n");
}

}  // namespace
}  // namespace oxbrow::vexo
