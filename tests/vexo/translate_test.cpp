#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tls/tls_fixture.hpp"
#include "translate_support.hpp"
#include "vexo/chain.hpp"
#include "vexo/tier.hpp"
#include "vexo/uri.hpp"

namespace oxbrow::vexo {
namespace {

using testing::expect_loads;
using testing::note_keys;
using testing::translate;
using testing::translation_error;

bool has(const std::string& toml, const std::string& piece) { return toml.find(piece) != std::string::npos; }

struct NotesCase {
  std::vector<std::string> argv;
  std::vector<std::string> notes;
  // Pieces the document must contain.
  std::vector<std::string> pieces;
  // What the loader refuses the document with; empty when it loads.
  std::string refusal = {};
};

void expect_translations(const std::vector<NotesCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const auto r = translate(c.argv);
    EXPECT_EQ(note_keys(r), c.notes);
    for (const auto& piece : c.pieces) EXPECT_TRUE(has(r.toml, piece)) << piece << "\n" << r.toml;
    if (c.refusal.empty()) {
      expect_loads(r.toml);
    } else {
      const auto loaded = config::load_config_toml(r.toml);
      ASSERT_FALSE(loaded) << r.toml;
      EXPECT_EQ(loaded.error(), c.refusal);
    }
  }
}

std::string message_of(const TranslationResult& r, std::string_view key) {
  for (const auto& n : r.notes) {
    if (n.category.value_or(n.feature.value_or("")) == key) return n.message;
  }
  return "(no note " + std::string(key) + ")";
}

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

// A local URI and parsed chains handed straight to the translation, as the URI entry point does
// with a default command line, give what the same -l and -r on a command line give.
TEST(Translate, ParsedChainsWithoutACommandLineTranslateLikeRemotes) {
  struct Case {
    std::string local;
    std::vector<std::string> remotes;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"socks5://127.0.0.1:1080", {"socks5://10.0.0.3:1080"}, {}},
      {"http://127.0.0.1:8080", {"socks5://10.0.0.1:1080", "http://10.0.0.2:80?rule=a"}, {}},
      {"http://127.0.0.1:8080", {}, {"w:direct-mode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    std::vector<std::string> argv = {"-l", c.local};
    std::vector<VexoChain> chains;
    for (const auto& remote : c.remotes) {
      argv.insert(argv.end(), {"-r", remote});
      chains.push_back(*parse_vexo_chain(remote));
    }
    const auto direct = finish_translation(VexoArgs{}, {*parse_vexo_uri(c.local)}, chains);
    ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
    EXPECT_EQ(note_keys(*direct), c.notes);
    const auto from_args = translate(argv);
    EXPECT_EQ(note_keys(from_args), c.notes);
    EXPECT_EQ(direct->toml, from_args.toml);
    EXPECT_EQ(tier_name(aggregate_tier(direct->warnings(), direct->unsupported_features())),
              std::string(c.notes.empty() ? "drop_in" : "compatible_with_warning"));
  }
}

TEST(TranslateOptions, NotesInTheirFixedOrder) {
  const auto r = translate({"-l", "socks5://:1080", "-r", "quic://10.0.0.1:443__h3://10.0.0.2:443", "--daemon", "--sys",
                            "--auth", "30", "-v", "-d", "--reuse", "-a", "15", "--test", "http://x", "--log", "f",
                            "--pac", "proxy.pac", "--frob"});
  EXPECT_EQ(note_keys(r),
            (std::vector<std::string>{"u:daemon", "w:system-proxy", "w:auth-timeout", "w:verbose-mode", "w:debug-mode",
                                      "w:reuse-port", "w:quic-insecure", "w:alive-check", "w:pac-serving",
                                      "w:test-mode", "w:log-file", "w:unknown-flag"}));
  EXPECT_EQ(message_of(r, "auth-timeout"), "--auth 30s enables vexo-compatible source-IP authentication reuse");
  EXPECT_EQ(message_of(r, "alive-check"),
            "vexo -a 15 (alive check interval) maps to oxbrow health probes; configure 'health.interval' on each "
            "[[upstreams]] entry (e.g., interval = \"15s\")");
  EXPECT_NE(message_of(r, "verbose-mode").find("OXBROW_LOG=debug"), std::string::npos);
  EXPECT_NE(message_of(r, "quic-insecure").find("keep certificate verification"), std::string::npos);
  EXPECT_EQ(message_of(r, "pac-serving"), "vexo --pac proxy.pac maps to the Oxbrow admin PAC path");
  EXPECT_TRUE(has(r.toml, "reuse_port = true\n"));
  EXPECT_TRUE(has(r.toml, "uri = \"quic://10.0.0.1:443__h3://10.0.0.2:443\"\n\n[upstreams.health]\ninterval = \"15s\"\n"));
  // The wildcard listener is reached through the loopback address.
  EXPECT_TRUE(has(r.toml, "\n[admin.pac]\npath = \"/proxy.pac\"\nproxy = \"127.0.0.1:1080\"\ndirect_fallback = true\n"));
}

TEST(TranslateOptions, Schedulers) {
  for (const auto& [value, scheduler] : std::vector<std::pair<std::string, std::string>>{
           {"fa", "first-available"}, {"rr", "round-robin"}, {"round_robin", "round-robin"}, {"rc", "random"},
           {"lc", "least-connections"}, {"least_connection", "least-connections"}}) {
    const auto r = translate({"-l", "http://:8080", "-r", "socks5://10.0.0.1:1080", "-r", "http://10.0.0.2:80", "-s", value});
    EXPECT_TRUE(has(r.toml, "scheduler = \"" + scheduler + "\"\nmembers = [\n")) << value;
    expect_loads(r.toml);
  }
  auto args = testing::parse_args({"-l", "http://:8080", "-r", "socks5://10.0.0.1:1080"});
  args.scheduler = "RR";
  auto r = translate_args_to_native(args);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(message_of(*r, "scheduler"), "vexo scheduler 'RR' is not recognized; using first-available");
  EXPECT_TRUE(has(r->toml, "scheduler = \"first-available\""));
}

TEST(TranslateOptions, StaticContentFromGet) {
  test_support::TempDir dir;
  const std::string page = dir.file("page.html", "<p>it's</p>\n");
  const std::string bytes = dir.file("bytes.bin", "\xff\xfe");
  const std::string missing = (dir.path() / "missing.html").string();
  const auto r = translate({"-l", "http://:8080", "--get", "/page," + page, "--get", "/a/../b,f", "--get", "/x,", "--get",
                            "x,f", "--get", "/m," + missing, "--get", "/b," + bytes});
  EXPECT_EQ(note_keys(r), (std::vector<std::string>{"w:get-static-content", "u:get-file", "w:get-static-content",
                                                    "u:get-file", "w:get-static-content", "u:get-file",
                                                    "w:get-static-content", "u:get-file", "w:get-static-content",
                                                    "u:get-file", "w:get-static-content", "w:direct-mode"}));
  EXPECT_EQ(r.notes[0].message, "vexo --get /page," + page + " is served as admin static content");
  EXPECT_EQ(r.notes[1].message, "--get value '/a/../b,f' must be PATH,FILE with an absolute safe PATH");
  EXPECT_TRUE(r.notes[7].message.starts_with("--get file '" + missing + "' could not be read: ")) << r.notes[7].message;
  EXPECT_EQ(r.notes[9].message, "--get file '" + bytes + "' could not be read: stream did not contain valid UTF-8");
  // Static content alone still gives the PAC table, with its default path.
  EXPECT_TRUE(has(r.toml, "\n[admin.pac]\npath = \"/proxy.pac\"\nproxy = \"127.0.0.1:8080\"\ndirect_fallback = true\n"
                          "\n[[admin.static_content]]\npath = \"/page\"\nbody = \"\"\"\n<p>it's</p>\n\"\"\"\n"));
  expect_loads(r.toml);

  // A file is served whole, whatever its size.
  const std::string large(config::MAX_CONFIG_FILE_BYTES + 1, 'a');
  const auto big = translate({"-l", "http://:8080", "--get", "/large," + dir.file("large.html", large)});
  EXPECT_EQ(note_keys(big), (std::vector<std::string>{"w:get-static-content", "w:direct-mode"}));
  EXPECT_TRUE(has(big.toml, "path = \"/large\"\nbody = \"" + large + "\"\n")) << big.toml.substr(0, 400);
}

// The id of the first rule of the document that takes a TCP request for `host`, or "default".
std::string first_rule_for(const config::CompiledConfig& config, const std::string& host) {
  routing::RouteRequest request;
  request.target = core::TargetAddr::from_endpoint(host, 443);
  for (const auto& rule : config.rules) {
    if (rule.matcher.matches(request)) return *rule.id;
  }
  return "default";
}

// Thousands of lines join into one block expression, which the loader still compiles.
TEST(TranslateOptions, ALargeRuleFileLoadsAndRoutes) {
  test_support::TempDir dir;
  std::string lines;
  // Line i names the hosts ads<i>.tracker<digits>.<cdn, static or media>.example.<50 times letter i>.com.
  const auto label = [](int i) { return std::string(50, static_cast<char>('a' + i % 26)); };
  for (int i = 0; i < 8000; ++i) {
    lines += "ads" + std::to_string(i) + "\\.tracker[0-9]*\\.(?:cdn|static|media)\\.example\\." + label(i) + "\\.com\n";
  }
  // Within the configuration file bound, so only the size of the joined expression is at stake.
  ASSERT_LT(lines.size(), config::MAX_CONFIG_FILE_BYTES);
  const auto r = translate({"-l", "http://:8080", "-r", "socks5://10.0.0.1:1080", "--rulefile", dir.file("block.txt", lines)});
  EXPECT_TRUE(r.notes.empty());
  const auto loaded = config::load_config_toml(r.toml);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().substr(0, 400);
  struct Case {
    std::string host;
    std::string rule;
  } cases[] = {
      {"ads7999.tracker12.media.example." + label(7999) + ".com", "vexo-block-0"},
      {"ads0.tracker.cdn.example." + label(0) + ".com", "vexo-block-0"},
      {"ads0.tracker.cdn.example." + label(1) + ".com", "vexo-default"},
      {"www.example.com", "vexo-default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_TRUE(first_rule_for(*loaded, c.host).starts_with(c.rule)) << first_rule_for(*loaded, c.host);
  }
}

TEST(TranslateOptions, BlockRulesGoFirst) {
  test_support::TempDir dir;
  const std::string list = dir.file("block.txt", "ads\\.\ntrack -> drop\n");
  const auto r = translate({"-l", "http://:8080", "-r", "socks5://10.0.0.1:1080", "--rulefile", list, "-b", "{evil\\.com}"});
  EXPECT_EQ(note_keys(r), (std::vector<std::string>{"w:rulefile-partial"}));
  EXPECT_TRUE(has(r.toml, "\n[[rules]]\nid = 'vexo-block-0-pattern=^(?:(?:ads\\.)|(?:track))$'\nany = false\n"
                          "host_regex = '^(?:(?:ads\\.)|(?:track))$'\nreject = \"blocked\"\n"
                          "\n[[rules]]\nid = 'vexo-block-1-pattern=^(?:evil\\.com)'\nany = false\n"
                          "host_regex = '^(?:evil\\.com)'\nreject = \"blocked\"\n"
                          "\n[[rules]]\nid = \"vexo-default\"\n"))
      << r.toml;
  expect_loads(r.toml);

  const auto bad = translation_error({"-l", "http://:8080", "-b", "{[a-}"});
  EXPECT_TRUE(bad.to_string().starts_with("config validation failed: block regex is invalid: failed to compile regex '^(?:[a-)': "))
      << bad.to_string();
  const std::string look = dir.file("look.txt", "(?<=a)b\n");
  EXPECT_EQ(translation_error({"-l", "http://:8080", "-b", look}).to_string(),
            "config validation failed: vexo rule file '" + look + "' uses regex features unavailable in native routing");
}

TEST(TranslateListeners, AcceptedAndRefusedUris) {
  expect_translations({
      {{"-l", "http+socks4+socks5://:8080"}, {"w:direct-mode"}, {"bind = \"0.0.0.0:8080\""}},
      {{"-l", "http+ssh+httponly://:8080"}, {"u:ssh-listener", "u:unsupported-role"}, {"listeners = []"}},
      {{"-l", "ss+http://:8388"}, {"u:mixed-listener"}, {"listeners = []"}},
      {{"-l", "ss://aes-256-gcm:secret@:8388"},
       {"w:credential-in-toml", "w:direct-mode"},
       {"protocols = [\"shadowsocks\"]\n", "\n[listeners.shadowsocks]\nmethod = \"aes-256-gcm\"\npassword = \"secret\"\n"}},
      {{"-l", "ss://rc4-md5:secret@:8388"},
       {"u:legacy-cipher", "w:credential-in-toml", "w:direct-mode"},
       {},
       "configuration error at listeners[0].shadowsocks.method: legacy stream cipher 'rc4-md5' is not supported; use "
       "an AEAD method (aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305)"},
      {{"-l", "ws://:8080"}, {"u:listener-fixed-target"}, {}},
      {{"-l", "ws{10.0.0.5:80}://:8080"}, {"w:direct-mode"}, {"protocols = [\"websocket\"]\nfixed_target = \"10.0.0.5:80\"\n"}},
      {{"-l", "tunnel://:8080"}, {"u:scheme"}, {}},
      {{"-l", "tunnel{10.0.0.5:443}://:8080"}, {"w:direct-mode"}, {"protocols = [\"raw\"]\n"}},
      {{"-l", "direct://:8080"}, {"u:direct-listener"}, {}},
      {{"-l", "http://:secret@[::1]:1080"}, {"w:direct-mode"}, {"bind = \"[::1]:1080\"\nprotocols = [\"http\"]\n\n[[rules]]"}},
      {{"-l", "socks5://secret@:1080"}, {"w:direct-mode"}, {"protocols = [\"socks5\"]\n\n[[rules]]"}},
      {{"-l", "http://u:p@:8080"},
       {"w:credential-in-toml", "w:direct-mode"},
       {"\n[listeners.auth]\ntype = \"password\"\nusername = \"u\"\npassword = \"p\"\n"}},
      {{"-l", "http+tls://:8443"}, {"u:tls-listener-cert", "w:direct-mode"}, {"protocols = [\"http\"]\n\n[[rules]]"}},
      {{"-l", "unix:///tmp/vexo-test.sock"},
       {"w:direct-mode"},
       {"protocols = [\"socks5\"]\n", "\n[listeners.unix]\npath = \"/tmp/vexo-test.sock\"\nunlink_existing = false\n"}},
      {{"-l", "http://:8080/,origin=x"}, {"u:plugin"}, {}},
      {{"-l", "socks5://:1080", "-l", "ssh://:22", "-l", "http://:8080"},
       {"w:direct-mode", "u:ssh-listener", "w:direct-mode"},
       {"name = \"vexo-local-0\"", "name = \"vexo-local-2\""}},
  });
  const auto ws = translate({"-l", "wss://:8080"});
  EXPECT_EQ(message_of(ws, "listener-fixed-target"),
            "wss listener 'wss://:8080' requires a fixed target such as ws{target}://:port");
  EXPECT_EQ(message_of(translate({"-l", "tunnel://:8080"}), "scheme"), "unknown scheme 'tunnel' in listener URI");
}

TEST(TranslateListeners, SslMaterialGoesOnEveryListener) {
  const auto& pki = tls::testing::Pki::get();
  const std::string ssl = pki.path("server.pem").string() + "," + pki.path("server.key").string();
  const auto r = translate({"-l", "h2://:8443", "-l", "ws{10.0.0.5:80}://:8081", "-l", "http://:8080", "--ssl", ssl});
  EXPECT_EQ(note_keys(r), (std::vector<std::string>{"w:direct-mode", "w:direct-mode", "w:direct-mode"}));
  EXPECT_TRUE(has(r.toml, "alpn = [\"h2\"]\n\n[[listeners]]\nname = \"vexo-local-1\""));
  EXPECT_TRUE(has(r.toml, "alpn = [\"http/1.1\"]\n\n[[listeners]]\nname = \"vexo-local-2\""));
  EXPECT_TRUE(has(r.toml, "\n[listeners.tls]\ncert = \"" + pki.path("server.pem").string() + "\"\nkey = \"" +
                              pki.path("server.key").string() + "\"\n\n[[rules]]"))
      << r.toml;
  expect_loads(r.toml);

  const auto trojan = translate({"-l", "trojan://pw@:8443", "--ssl", ssl});
  EXPECT_EQ(note_keys(trojan), (std::vector<std::string>{"u:trojan-tls-config", "w:credential-in-toml", "w:direct-mode"}));
  EXPECT_TRUE(has(trojan.toml, "\n[listeners.trojan]\npassword = \"pw\"\n"));
  expect_loads(trojan.toml);
  const auto trojan_tls = translate({"-l", "trojan+tls://pw@:8443", "--ssl", ssl});
  EXPECT_EQ(note_keys(trojan_tls), (std::vector<std::string>{"w:credential-in-toml", "w:direct-mode"}));

  EXPECT_EQ(note_keys(translate({"-l", "ssh://:22", "--ssl", ssl})),
            (std::vector<std::string>{"u:ssh-listener", "w:ssl-no-listener"}));
}


TEST(TranslateRefusals, MessagesAsWritten) {
  struct Case {
    std::vector<std::string> argv;
    std::string key;
    std::string message;
  } cases[] = {
      {{"-l", "trojan://:8443"}, "trojan-no-password", "Trojan listener 'trojan://:8443': password is required"},
      {{"-l", "trojan://:8443"},
       "trojan-tls-config",
       "Trojan listener 'vexo-local-0': TLS is required; provide --ssl CERT,KEY with the vexo compatibility command"},
      {{"-l", "http+ss://:1"}, "mixed-listener",
       "mixed listener 'http+ss://:1' includes a non-sniffable protocol; use only http+socks4+socks5"},
      {{"-l", "ss://rc4-md5:k@:1"}, "legacy-cipher",
       "Shadowsocks listener 'ss://****:****@:1': legacy stream cipher method 'rc4-md5' requires the optional "
       "legacy-crypto feature; use an AEAD method otherwise"},
      {{"-l", "httponly://:1"}, "unsupported-role",
       "httponly listener 'httponly://:1' is unsupported: httponly is an upstream request adapter only"},
      {{"-l", "direct://:1"}, "direct-listener", "Direct listener 'direct://:1': 'direct' is not a valid listener protocol"},
      {{"-l", "http+tls://:1"}, "tls-listener-cert", "TLS listener 'http+tls://:1' requires --ssl CERT,KEY"},
      {{"-l", "ssr://:1/,origin=x"}, "plugin",
       "vexo plugin 'origin' options are not supported by the bounded compatibility implementation"},
      {{"-l", "http://:1", "-r", "http://h:1/@eth0"}, "local-bind",
       "local bind 'eth0' must be an IP address for upstream 'http://h:1/@eth0'"},
      {{"-l", "http://:1", "-r", "redir://h:1"}, "redir-upstream",
       "Redir upstream 'redir://h:1': transparent proxy redirect is not supported as upstream"},
      {{"-l", "http://:1", "-r", "socks5+in://10.0.0.1:1__http+ssl+in://10.0.0.2:2"}, "backward-tls",
       "Backward upstream 'socks5+in://10.0.0.1:1': TLS on backward connections is not supported"},
      {{"-l", "http://:1", "-ur", "socks4://h:1"}, "udp-socks4-transport",
       "SOCKS4 UDP upstream 'socks4://h:1': SOCKS4 does not support UDP relay; use socks5:// for UDP upstreams"},
      {{"-l", "http://:1", "-ur", "trojan://p@h:1"}, "udp-trojan-transport",
       "Trojan UDP upstream 'trojan://****:****@h:1': Trojan does not support UDP relay; use direct://, socks5://, "
       "or ss://"},
      {{"-l", "http://:1", "-ur", "ssr://h:1"}, "ssr-udp",
       "ShadowsocksR (SSR) UDP upstream 'ssr://h:1': only bounded SSR TCP framing/plugins are supported; SSR UDP is "
       "not implemented"},
      {{"-l", "http://:1", "-ur", "ws{1.2.3.4:5}://h:1"}, "unsupported-role",
       "ws UDP upstream 'ws://{1.2.3.4:5}' is recognized but only supports TCP"},
      {{"-l", "http://:1", "-ur", "https://h:1"}, "udp-http-transport",
       "HTTP/HTTPS UDP upstream 'https://h:1': HTTP CONNECT does not support UDP relay; use direct://, socks5://, or "
       "ss:// for UDP upstreams"},
      {{"-l", "http://:1", "-ur", "direct://"}, "scheme", "unknown scheme 'direct' in UDP upstream URI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const auto r = translate(c.argv);
    EXPECT_EQ(message_of(r, c.key), c.message);
    // A Trojan listener is still written without its TLS and password, and a legacy cipher as
    // written, which the loader refuses; the unsupported notes keep such a translation from being
    // started.
    if (c.argv[1] != "trojan://:8443" && c.key != "legacy-cipher") testing::expect_loads(r.toml);
  }
}

TEST(TranslateUpstreams, ChainsAndRefusedHops) {
  expect_translations({
      {{"-l", "http://:8080", "-r", "http://10.0.0.1:8080__http://10.0.0.2:3128"},
       {},
       {"uri = \"http://10.0.0.1:8080__http://10.0.0.2:3128\"", "members = [\"vexo-upstream-0\"]"}},
      {{"-l", "http://:8080", "-r", "http+socks5://10.0.0.1:1"}, {"u:scheme"}, {"direct = true"}},
      {{"-l", "http://:8080", "-r", "ssh://10.0.0.1/@eth0"}, {"u:local-bind", "u:ssh-upstream", "u:chain-unsupported-hop"}, {}},
      {{"-l", "http://:8080", "-r", "redir://10.0.0.1:1"}, {"u:redir-upstream", "u:chain-unsupported-hop"}, {}},
      {{"-l", "http://:8080", "-r", "unix:///run/p.sock"}, {}, {"uri = \"unix:///run/p.sock\""}},
      {{"-l", "http://:8080", "-r", "socks5://10.0.0.1:1/@10.0.0.9", "-r", "socks5://10.0.0.2:1/@::1", "-r",
        "socks5://10.0.0.3:1/@localhost"},
       {"u:local-bind"},
       {"members = [\n    \"vexo-upstream-0\",\n    \"vexo-upstream-1\",\n]"}},
      {{"-l", "http://:8080", "-r", "ssr://10.0.0.1:1/,origin=x"}, {"u:plugin"}, {}},
      {{"-l", "http://:8080", "-r", "ssh://10.0.0.1", "-r", "socks5://10.0.0.2:1080"},
       {"u:ssh-upstream", "u:chain-unsupported-hop"},
       {"id = \"vexo-upstream-1\"", "members = [\"vexo-upstream-1\"]"}},
  });
  const auto r = translate({"-l", "http://:8080", "-r", "http+socks5://u:p@10.0.0.1:1", "-r", "ssh://10.0.0.1"});
  EXPECT_EQ(message_of(r, "scheme"), "unknown scheme 'http+socks5' in upstream URI");
  EXPECT_EQ(message_of(r, "ssh-upstream"), "SSH upstream 'ssh://10.0.0.1:22': SSH transport is not supported");
  EXPECT_EQ(message_of(r, "chain-unsupported-hop"), "chain hop 1 in 'ssh://10.0.0.1:22' uses unsupported scheme 'ssh'");
}

TEST(TranslateRoutes, GroupsAndRulesFromRemotes) {
  const auto r = translate({"-l", "http://:8080", "-r", "socks5://10.0.0.1:1080?rule={ads|track}", "-r",
                            "http://10.0.0.2:80", "-s", "lc"});
  EXPECT_TRUE(r.notes.empty());
  EXPECT_TRUE(has(r.toml,
                  "\n[[upstream_groups]]\nid = \"vexo-route-0\"\nscheduler = \"first-available\"\n"
                  "members = [\"vexo-upstream-0\"]\nfallback = \"reject\"\n"
                  "\n[[upstream_groups]]\nid = \"vexo-chain\"\nscheduler = \"least-connections\"\n"
                  "members = [\"vexo-upstream-1\"]\nfallback = \"reject\"\n"
                  "\n[[rules]]\nid = \"vexo-route-0-inline:0-pattern=^(?:ads|track)\"\nany = false\n"
                  "upstream_group = \"vexo-route-0\"\n"
                  "\n[[rules.match.any_of]]\ntransport = \"tcp\"\nhost_regex = \"^(?:ads|track)\"\n"
                  "\n[[rules.match.any_of]]\ntransport = \"tcp\"\ndestination_port_regex = \"^(?:ads|track)\"\n"
                  "\n[[rules]]\nid = \"vexo-default\"\nany = true\nupstream_group = \"vexo-chain\"\n"))
      << r.toml;
  expect_loads(r.toml);

  // Every remote with its own rule: the rest goes out directly.
  const auto all_ruled = translate({"-l", "http://:8080", "-r", "socks5://10.0.0.1:1080?rule=a", "-r", "http://10.0.0.2:80?b"});
  EXPECT_FALSE(has(all_ruled.toml, "vexo-chain"));
  EXPECT_TRUE(has(all_ruled.toml, "id = \"vexo-route-1-inline:1-pattern=^(?:b)\""));
  EXPECT_TRUE(all_ruled.toml.ends_with("\n[[rules]]\nid = \"vexo-direct-fallback\"\nany = true\ndirect = true\n"));
  expect_loads(all_ruled.toml);

  // No remote and no listener: no rule at all.
  const auto nothing = finish_translation(VexoArgs{}, {}, {});
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->toml, "version = 1\nlisteners = []\n");
}

TEST(TranslateRoutes, RulesFilesOfFirstHops) {
  test_support::TempDir dir;
  const std::string rules = dir.file("rules.txt", "a\\.com\nb\\.com\n");
  const auto r = translate({"-l", "http://:8080", "-r", "socks5://10.0.0.1:1080?rules_file=" + rules});
  EXPECT_TRUE(has(r.toml, "id = 'vexo-route-0-file:" + rules + "-pattern=^(?:(?:a\\.com)|(?:b\\.com))$'")) << r.toml;
  expect_loads(r.toml);
  const std::string missing = (dir.path() / "none.txt").string();
  EXPECT_TRUE(translation_error({"-l", "http://:8080", "--daemon", "-r", "socks5://10.0.0.1:1080?rules_file=" + missing})
                  .to_string()
                  .starts_with("config validation failed: failed to load vexo rule file '" + missing + "'"));
}

TEST(TranslateUdp, ListenerSettingsAndUpstreams) {
  expect_translations({
      {{"-ul", ":9000"},
       {"w:ul-no-listener"},
       {"name = \"vexo-local-0\"\nbind = \"0.0.0.0:1080\"\nprotocols = [\"socks5\"]\n",
        "\n[listeners.udp]\nmode = \"standalone_vexo_udp\"\nbind = \"0.0.0.0:9000\"\n"}},
      {{"-l", "socks5://:1080", "-ul", "raw{10.0.0.5:53}://:5353", "-ul", ":9000"},
       {"w:direct-mode"},
       {"\n[listeners.udp]\nmode = \"standalone_vexo_udp\"\nbind = \"0.0.0.0:9000\"\n"}},
      {{"-l", "socks5://:1080", "-ul", "raw{10.0.0.5:53}://:5353"},
       {"w:direct-mode"},
       {"\n[listeners.udp]\nmode = \"fixed_target\"\nbind = \"0.0.0.0:5353\"\nfixed_target = \"10.0.0.5:53\"\n"}},
      // UDP without UDP remotes goes out directly; the TCP-only upstream group must not take it.
      {{"-l", "socks5://:1080", "-r", "http://10.0.0.1:3128", "-ul", ":9000"},
       {},
       {"id = \"vexo-default\"\nany = false\nupstream_group = \"vexo-chain\"\n\n[rules.match]\ntransport = \"tcp\"\n"}},
      {{"-l", "ssh://:22", "-l", "socks5://:1080", "-ul", ":9000"},
       {"u:ssh-listener", "w:direct-mode"},
       {"name = \"vexo-local-1\"\nbind = \"0.0.0.0:1080\"\nprotocols = [\"socks5\"]\n\n[listeners.udp]"}},
      {{"-l", "socks5://:1080", "-r", "http://10.0.0.1:3128", "-ur", "socks5://10.0.0.2:1080", "-ur",
        "ss://aes-256-gcm:k@10.0.0.3:8388?rule=dns", "-ur", "socks5://10.0.0.4:1__http://10.0.0.5:2", "-ur",
        "direct://"},
       {"u:udp-http-transport", "u:scheme"},
       {"id = \"vexo-upstream-0\"", "id = \"vexo-udp-upstream-0\"", "id = \"vexo-udp-upstream-1\""}},
  });
  const auto r = translate({"-l", "socks5://:1080", "-r", "http://10.0.0.1:3128", "-ur", "socks5://10.0.0.2:1080",
                            "-ur", "socks5://10.0.0.3:1080?rule=dns"});
  // The TCP catch-all takes TCP only, so the UDP rules after it are reached.
  EXPECT_TRUE(r.toml.ends_with(
      "\n[[rules]]\nid = \"vexo-default\"\nany = false\nupstream_group = \"vexo-chain\"\n"
      "\n[rules.match]\ntransport = \"tcp\"\n"
      "\n[[rules]]\nid = \"vexo-udp-route-1-inline:1-pattern=^(?:dns)\"\nany = false\nupstream_group = \"vexo-udp-route-1\"\n"
      "\n[[rules.match.any_of]]\ntransport = \"udp\"\nhost_regex = \"^(?:dns)\"\n"
      "\n[[rules.match.any_of]]\ntransport = \"udp\"\ndestination_port_regex = \"^(?:dns)\"\n"
      "\n[[rules]]\nid = \"vexo-udp-default\"\nany = false\nupstream_group = \"vexo-udp-chain\"\n"
      "\n[rules.match]\ntransport = \"udp\"\n"))
      << r.toml;
  expect_loads(r.toml);

  EXPECT_EQ(translation_error({"-l", "socks5://:1080", "-ul", "raw://:5353"}).to_string(),
            "invalid URI: UDP fixed-target listener requires a brace target");
  EXPECT_EQ(translation_error({"-l", "socks5://:1080", "-ur", "a;b"}).to_string(),
            "invalid vexo arguments: invalid UDP remote URI 'a;b': invalid URI: semicolon and comma are not chain "
            "separators in vexo; use '__' (double underscore) to separate hops: a;b");
}

TEST(TranslateReverse, BackwardServersAndClients) {
  const auto server = translate({"-l", "backward://u:p@:8081", "-l", "http://:8080"});
  EXPECT_EQ(note_keys(server), (std::vector<std::string>{"w:reverse-proxy-warning", "w:credential-in-toml", "w:direct-mode"}));
  EXPECT_EQ(message_of(server, "credential-in-toml"),
            "Reverse server 'vexo-reverse-server-0' has plaintext credentials in generated TOML");
  EXPECT_TRUE(has(server.toml, "\n[[reverse_servers]]\nid = \"vexo-reverse-server-0\"\ncontrol_bind = \"0.0.0.0:8081\"\n"
                               "external_bind = \"0.0.0.0:8082\"\nauth_username = \"u\"\nauth_password = \"p\"\n"
                               "vexo_compat = true\n"))
      << server.toml;
  EXPECT_TRUE(has(server.toml, "name = \"vexo-local-1\""));
  expect_loads(server.toml);
  EXPECT_TRUE(has(translate({"-l", "listen://:65535"}).toml, "external_bind = \"0.0.0.0:65534\""));
  const auto ephemeral = translate({"-l", "bind://:0"});
  EXPECT_TRUE(ephemeral.notes.empty());
  EXPECT_TRUE(has(ephemeral.toml, "control_bind = \"0.0.0.0:0\"\nexternal_bind = \"0.0.0.0:0\"\n"));

  const auto client = translate({"-l", "http+socks5://:8080", "-r", "direct://__http+in+in://u:p@10.0.0.9:8081"});
  EXPECT_EQ(note_keys(client), (std::vector<std::string>{"w:credential-in-toml", "u:chain-unsupported-hop"}));
  EXPECT_TRUE(client.toml.ends_with(
      "\n[[reverse_clients]]\nid = \"vexo-reverse-client-0\"\nserver_addr = \":0\"\n"
      "server_uri = \"direct://:0__http://u:p@10.0.0.9:8081\"\nauth_username = \"u\"\nauth_password = \"p\"\n"
      "parallel_connections = 2\ndefault_target_host = \"127.0.0.1\"\ndefault_target_port = 8080\n"
      "vexo_compat = true\n"))
      << client.toml;

  const auto plain = translate({"-l", "http://[::]:8080", "-r", "socks5+in://10.0.0.9:8081", "-r", "http+ssl+in://10.0.0.8:1"});
  EXPECT_EQ(note_keys(plain), (std::vector<std::string>{"u:backward-tls"}));
  EXPECT_TRUE(has(plain.toml, "\n[[reverse_clients]]\nid = \"vexo-reverse-client-0\"\nserver_addr = \"10.0.0.9:8081\"\n"
                              "server_uri = \"socks5://10.0.0.9:8081\"\ndefault_target_host = \"::1\"\n"
                              "default_target_port = 8080\nvexo_compat = true\n"))
      << plain.toml;
  EXPECT_TRUE(has(plain.toml, "\n[[rules]]\nid = \"vexo-default\"\nany = true\ndirect = true\n"));
  expect_loads(plain.toml);

  // The first listener serves the channels' streams: at its address where the bind fixes one,
  // else (a port 0, a socket path) where it is bound at start, so the client names it; with no
  // listener at all nothing could serve them.
  const struct {
    const char* listener;
    const char* target;
  } targets[] = {
      {"socks5://127.0.0.1:1080", "default_target_host = \"127.0.0.1\"\ndefault_target_port = 1080\n"},
      {"http://:8080", "default_target_host = \"127.0.0.1\"\ndefault_target_port = 8080\n"},
      {"socks5://[::1]:1080", "default_target_host = \"::1\"\ndefault_target_port = 1080\n"},
      {"http://10.0.0.2:3128", "default_target_host = \"10.0.0.2\"\ndefault_target_port = 3128\n"},
      {"http://127.0.0.1:0", "default_target_listener = \"vexo-local-0\"\n"},
      {"unix:///tmp/p.sock", "default_target_listener = \"vexo-local-0\"\n"},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.listener);
    const auto translated = translate({"-l", t.listener, "-l", "http://127.0.0.1:9999", "-r", "socks5+in://10.0.0.9:1"});
    EXPECT_TRUE(has(translated.toml, std::string("server_uri = \"socks5://10.0.0.9:1\"\n") + t.target + "vexo_compat = true\n"))
        << translated.toml;
    expect_loads(translated.toml);
  }
  using Args = std::vector<std::string>;
  for (const Args& args : {Args{"-l", "ssh://:22", "-r", "http+in://u:secret@10.0.0.9:1"},
                           Args{"-l", "backward://:9000", "-r", "http+in://u:secret@10.0.0.9:1"}}) {
    const auto refused = translation_error(args);
    EXPECT_EQ(refused.kind(), CompatError::Kind::InvalidArgs);
    EXPECT_EQ(refused.to_string(), "invalid vexo arguments: backward upstream 'http+in://****:****@10.0.0.9:1' needs a local "
                                   "listener to serve its channels; add one with -l");
  }
}

// A password written alone reaches the document like one with a user name, and is warned about.
TEST(TranslateReverse, PasswordOnlyCredentialsAreWarnedAbout) {
  const struct {
    std::vector<std::string> args;
    std::string warning;
  } cases[] = {
      {{"-l", "backward://secret@127.0.0.1:9000"},
       "Reverse server 'vexo-reverse-server-0' has plaintext credentials in generated TOML"},
      {{"-l", "http://:8080", "-r", "http+in://secret@10.0.0.9:8081"},
       "Reverse client 'vexo-reverse-client-0' has plaintext credentials in generated TOML"},
      {{"-l", "http://:8080", "-r", "socks5+in://:secret@10.0.0.9:8081"},
       "Reverse client 'vexo-reverse-client-0' has plaintext credentials in generated TOML"},
  };
  for (const auto& c : cases) {
    const auto r = translate(c.args);
    EXPECT_TRUE(has(r.toml, "\nauth_password = \"secret\"\n")) << r.toml;
    EXPECT_EQ(message_of(r, "credential-in-toml"), c.warning) << c.args.back();
  }
}

TEST(TranslateEntry, NotesOrderAndErrors) {
  const auto r = translate({"-l", "http://:8080", "-r", "ssh://10.0.0.1__http://10.0.0.2:80", "--x", "--y"});
  EXPECT_EQ(note_keys(r), (std::vector<std::string>{"u:ssh-upstream", "u:chain-unsupported-hop", "w:unknown-flag",
                                                    "w:unknown-flag"}));
  EXPECT_EQ(r.warnings()[0].message, "unrecognized option '--x'");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(translation_error({}).to_string(),
            "invalid vexo arguments: no local listener specified (use -l or positional args)");
  EXPECT_EQ(translation_error({"-r", "http://a:1;b"}).kind(), CompatError::Kind::InvalidUri);
  // A late failure drops the notes of earlier phases with everything else.
  EXPECT_EQ(translation_error({"--daemon", "-l", "http://:8080", "-r", "nope"}).kind(), CompatError::Kind::InvalidUri);

  const auto args = testing::parse_args({"-l", "http://:8080", "-r", "socks5://10.0.0.1:1080", "-a", "5", "--reuse"});
  const auto first = translate_args_to_native(args);
  const auto second = translate_args_to_native(args);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

TEST(CompileVexoService, CompilesTheTranslatedRecords) {
  const auto args = testing::parse_args({"-l", "http+socks5://:8080", "-r", "socks5://10.0.0.1:1080", "--pac", "p.pac",
                                         "--daemon", "-r", "socks5+in://u:p@10.0.0.9:8081"});
  auto plan = compile_vexo_service(args);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const auto translated = translate_args_to_native(args);
  ASSERT_TRUE(translated.has_value());
  EXPECT_EQ(plan->toml, translated->toml);
  EXPECT_EQ(plan->notes, translated->notes);
  EXPECT_EQ(plan->unsupported_features(), (std::vector<UnsupportedFeature>{
                                              {"--daemon mode requires the optional daemon compatibility feature", "daemon"}}));
  ASSERT_EQ(plan->compiled.reverse_clients.size(), 1u);
  const auto& client = plan->compiled.reverse_clients.front();
  EXPECT_TRUE(client.vexo_compat);
  EXPECT_EQ(client.default_target_host, "127.0.0.1");
  EXPECT_EQ(client.default_target_port, 8080);
  EXPECT_FALSE(client.default_target_listener);
  EXPECT_EQ(client.auth_username, "u");
  ASSERT_TRUE(client.backward_chain.has_value());
  expect_loads(plan->toml);

  auto bad = compile_vexo_service(testing::parse_args({"-l", "http://:8080", "-r", "socks5+in://relay.example:8081"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "config validation failed: native compile failed: configuration error at reverse_clients[0].server_addr: "
            "invalid socket address: relay.example:8081");
}

}  // namespace
}  // namespace oxbrow::vexo
