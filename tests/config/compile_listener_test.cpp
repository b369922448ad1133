// Listener compilation: protocols, UDP modes and limits, authentication, the Unix,
// transparent and fixed-target settings.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/compile/compile.hpp"
#include "read_helpers.hpp"

#include "compile_helpers.hpp"

namespace oxbrow::config {
namespace {

using namespace compile_testing;
using core::InboundProtocol;

// Builds the text of one [[listeners]] table. The protocols argument is pasted in as it stands, so
// it must be a complete TOML array with its brackets and quotes. The tail lands inside the table,
// so plain keys such as udp_enabled have to come before a [listeners.x] header, or they would
// belong to that subtable. The result ends in a newline, provided a tail that is passed ends in
// one, so two results can be joined into a document with two listeners.
std::string listener(const std::string& protocols, const std::string& tail = "") {
  return "[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:0\"\nprotocols = " + protocols + "\n" + tail;
}

// For documents that must compile and hold one listener. A compile error is recorded with the
// document text, and an empty spec is returned so the test goes on. ADD_FAILURE is used because
// the fatal gtest macros need a function returning void. The caller therefore has to check an
// optional member with ASSERT_TRUE before dereferencing it, if it is to stop cleanly after a
// failed compile.
ListenerSpec compile_one(const std::string& doc, const CompileEnv& env = env_of({})) {
  auto c = compile_text(doc, env);
  if (!c) {
    ADD_FAILURE() << c.error() << "\n" << doc;
    return {};
  }
  // This check does not stop the function, so the return below still has to handle an empty list
  // before it takes element 0.
  EXPECT_EQ(c->listeners.size(), 1u);
  return c->listeners.empty() ? ListenerSpec{} : std::move(c->listeners[0]);
}

// Order and repeats survive compilation: seven names give seven entries. Several spellings share
// one value: http and httponly become Http, ws and wss become WebSocket, and tunnel becomes Raw.
TEST(CompileListener, CopiesAndDefaults) {
  const auto l = compile_one(listener("[\"http\", \"http\", \"httponly\", \"tunnel\", \"wss\", \"ws\", \"echo\"]",
                                      "reuse_port = true\nconnection_limit = 0\nlocal_bind = \"10.0.0.1\"\n"
                                      "fixed_target = \"[::1]:8080\"\n"));
  EXPECT_EQ(l.name, "l");
  EXPECT_EQ(l.bind, "127.0.0.1:0");
  EXPECT_EQ(l.protocols, (std::vector<InboundProtocol>{InboundProtocol::Http, InboundProtocol::Http, InboundProtocol::Http,
                                                       InboundProtocol::Raw, InboundProtocol::WebSocket,
                                                       InboundProtocol::WebSocket, InboundProtocol::Echo}));
  EXPECT_EQ(l.reuse_port, true);
  // Zero is accepted and kept here, unlike the UDP limits, where a zero is rejected.
  EXPECT_EQ(l.connection_limit, 0u);
  EXPECT_EQ(l.local_bind, "10.0.0.1");
  // Read once here: a bare address is no socket address, so every connect will fail with this.
  EXPECT_EQ(l.local_bind->address().error(), "invalid local bind '10.0.0.1': invalid socket address syntax");
  // The expected value comes from the parser itself, so this checks that the target text is read
  // as a TargetAddr, not how one is laid out.
  EXPECT_EQ(l.fixed_target, core::TargetAddr::parse("[::1]:8080").value());
  // Sections that were not written stay absent. The members are joined into one condition, so a
  // failure shows that one of them is set but not which.
  EXPECT_FALSE(l.udp || l.tls || l.auth || l.shadowsocks || l.trojan || l.transparent || l.unix);

  // The bind text is not parsed here.
  auto odd = compile_text("[[listeners]]\nname = \"l\"\nbind = \"not an address\"\nprotocols = [\"http\"]\n");
  // Fatal, because the next line reads through the result.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->listeners[0].bind, "not an address");
}

// Protocol names are matched exactly, so HTTP in capitals is unknown. The position in the message
// depends on the check: an unknown name is reported at plain protocols, while an empty list or a
// missing ssr section carries the listener index. Indexes count from zero, so in the plugin row
// plain passes as plugins[0] and the capitalised Origin fails as plugins[1]. The h3 and quic rows
// expect a build without the quic feature.
TEST(CompileListener, ProtocolErrors) {
  expect_errors({
      {listener("[]"), "configuration error at listeners[0]: protocols must not be empty"},
      {listener("[\"HTTP\"]"), "configuration error at protocols: unknown protocol: HTTP"},
      {listener("[\"ss\"]"), "configuration error at protocols: unknown protocol: ss"},
      {listener("[\"socks4a\"]"), "configuration error at protocols: unknown protocol: socks4a"},
      {listener("[\"http\", \"h3\"]"), "configuration error at protocols: HTTP/3 requires the optional 'quic' feature"},
      {listener("[\"quic\"]"), "configuration error at protocols: QUIC requires the optional 'quic' feature"},
      {listener("[\"ssr\"]"), "configuration error at listeners[0].ssr: ssr protocol requires an [listeners.ssr] section"},
      {listener("[\"ssr\"]", "[listeners.ssr]\nplugins = [\"plain\", \"Origin\"]\n"),
       "configuration error at listeners[0].ssr.plugins[1]: unknown vexo plugin; expected plain, origin, http_simple, "
       "tls1.2_ticket_auth, verify_simple, or verify_deflate"},
      // The second listener names its own position.
      {listener("[\"http\"]") + listener("[]"), "configuration error at listeners[1]: protocols must not be empty"},
      {listener("[\"http\"]", "fixed_target = \"backend\"\n"),
       "configuration error at listeners[0].fixed_target: " + core::TargetAddr::parse("backend").error()},
  });
}

TEST(CompileListener, ShadowsocksSettings) {
  // With an ssr section alone, the Shadowsocks settings are filled from it: the method is the word
  // ssr, the password is empty and the plugin list is carried over.
  const auto from_ssr = compile_one(listener("[\"ssr\"]", "[listeners.ssr]\nplugins = [\"origin\"]\n"));
  ASSERT_TRUE(from_ssr.shadowsocks);
  EXPECT_EQ(*from_ssr.shadowsocks, (ShadowsocksListenerConfig{"ssr", core::SecretString(), std::nullopt, {"origin"}}));

  // When a shadowsocks section is written as well, method and password come from that section and
  // the plugin list ends up empty, although the ssr section names origin.
  const auto both = compile_one(listener("[\"shadowsocks\"]",
                                         "[listeners.shadowsocks]\nmethod = \"aes-128-gcm\"\npassword = \"pw\"\n"
                                         "[listeners.ssr]\nplugins = [\"origin\"]\nauth_prefix = \"x\"\n"));
  EXPECT_EQ(*both.shadowsocks, (ShadowsocksListenerConfig{"aes-128-gcm", core::SecretString("pw"), std::nullopt, {}}));

  // The trojan section is kept although the listener serves only http, and its fallback is carried
  // as plain text, so a malformed one does not fail compilation.
  const auto trojan =
      compile_one(listener("[\"http\"]", "[listeners.trojan]\npassword = \"t\"\nfallback = \"not parsed\"\n"));
  EXPECT_EQ(*trojan.trojan, (ListenerTrojanConfig{core::SecretString("t"), "not parsed"}));
}

TEST(CompileListener, TransparentAndUnix) {
  // An empty table is enough to make the setting present. It then takes the redir protocol and
  // stays disabled until enabled = true is written.
  const auto t = compile_one(listener("[\"raw\"]", "[listeners.transparent]\n"));
  EXPECT_EQ(t.transparent, (TransparentSpec{"redir", false}));
  const auto pf = compile_one(listener("[\"raw\"]", "[listeners.transparent]\nprotocol = \"pf\"\nenabled = true\n"));
  EXPECT_EQ(pf.transparent, (TransparentSpec{"pf", true}));

  // The loop variable is spelled std::string because the list holds character pointers, and the +
  // that builds the document needs a string operand. The paths cover an absolute one, a relative
  // one with a parent directory, and one directly under the root. The default mode is octal 0660,
  // and an existing socket is unlinked unless the table says otherwise.
  for (const std::string path : {"/run/proxy.sock", "run/proxy.sock", "/proxy.sock"}) {
    const auto u = compile_one(listener("[\"http\"]", "[listeners.unix]\npath = \"" + path + "\"\n"));
    EXPECT_EQ(u.unix, (UnixSocketSpec{path, 0660, true})) << path;
  }
  // TOML writes octal as 0o600 and C++ as 0600; both are 384 in decimal, so the mode arrives
  // unchanged.
  const auto mode = compile_one(listener("[\"http\"]", "[listeners.unix]\npath = \"/a/b\"\nmode = 0o600\nunlink_existing = false\n"));
  EXPECT_EQ(mode.unix, (UnixSocketSpec{"/a/b", 0600, false}));

  // A bare file name is refused because it has no parent directory, while run/proxy.sock above
  // passes. Paths that end in a slash and the empty path get the same message, with the text as
  // written at its end.
  expect_errors({
      {listener("[\"raw\"]", "[listeners.transparent]\nprotocol = \"PF\"\n"),
       "configuration error at transparent.protocol: unknown transparent protocol 'PF'; expected 'redir' or 'pf'"},
      {listener("[\"http\"]", "[listeners.unix]\npath = \"proxy.sock\"\n"),
       "configuration error at unix.path: socket path must be absolute or have a valid parent directory: proxy.sock"},
      {listener("[\"http\"]", "[listeners.unix]\npath = \"run/\"\n"),
       "configuration error at unix.path: socket path must be absolute or have a valid parent directory: run/"},
      {listener("[\"http\"]", "[listeners.unix]\npath = \"/\"\n"),
       "configuration error at unix.path: socket path must be absolute or have a valid parent directory: /"},
      {listener("[\"http\"]", "[listeners.unix]\npath = \"\"\n"),
       "configuration error at unix.path: socket path must be absolute or have a valid parent directory: "},
  });
}

TEST(CompileListener, Authentication) {
  // PW is set, EMPTY is set to nothing, and UNSET is left out on purpose, so a missing variable
  // and an empty one can be told apart.
  const auto env = env_of({{"PW", "from-env"}, {"EMPTY", ""}});
  const auto literal = compile_one(listener("[\"socks5\"]", "[listeners.auth]\ntype = \"password\"\nusername = \"u\"\n"
                                                             "password = \"lit\"\n"),
                                   env);
  EXPECT_EQ(literal.auth, (AuthConfig{"password", "u", core::SecretString("lit"), std::nullopt}));
  // When both are written, the environment variable wins over the literal password.
  const auto from_env = compile_one(listener("[\"socks5\"]", "[listeners.auth]\ntype = \"password\"\nusername = \"u\"\n"
                                                              "password = \"lit\"\npassword_env = \"PW\"\n"),
                                    env);
  EXPECT_EQ(from_env.auth, (AuthConfig{"password", "u", core::SecretString("from-env"), std::nullopt}));

  // The first row has a usable literal password and still fails: an unset variable is an error,
  // not a reason to fall back. The emptiness check covers the password finally chosen, so it
  // catches both an empty variable and an empty literal. The environment must be passed on here,
  // since with the default empty one the EMPTY row would report an unset variable instead.
  expect_errors(
      {
          {listener("[\"socks5\"]", "[listeners.auth]\ntype = \"password\"\npassword = \"lit\"\npassword_env = \"UNSET\"\n"),
           "configuration error at listeners[0]: environment variable 'UNSET' not set (referenced by auth_password_env)"},
          // An empty effective password would admit anyone who knows the user name.
          {listener("[\"socks5\"]", "[listeners.auth]\ntype = \"password\"\nusername = \"u\"\npassword_env = \"EMPTY\"\n"),
           "configuration error at listeners[0]: auth password must not be empty"},
          {listener("[\"socks5\"]", "[listeners.auth]\ntype = \"password\"\nusername = \"u\"\npassword = \"\"\n"),
           "configuration error at listeners[0]: auth password must not be empty"},
      },
      env);
}

// ---- UDP ------------------------------------------------------------------------------------

TEST(CompileListenerUdp, Selection) {
  // UDP can be switched on by the flag or by an empty table, and both give the same defaults. The
  // flag set to false with no table leaves the settings absent.
  EXPECT_EQ(compile_one(listener("[\"socks5\"]", "udp_enabled = true\n")).udp, UdpSettings::defaults());
  EXPECT_EQ(compile_one(listener("[\"socks5\"]", "[listeners.udp]\n")).udp, UdpSettings::defaults());
  EXPECT_FALSE(compile_one(listener("[\"socks5\"]", "udp_enabled = false\n")).udp);

  // A disabled table still yields settings, with enabled set to false. Code reading them has to
  // look at enabled as well as at whether they are present.
  UdpSettings disabled = UdpSettings::defaults();
  disabled.enabled = false;
  // The flag and the table agree here, so this is no conflict.
  EXPECT_EQ(compile_one(listener("[\"socks5\"]", "udp_enabled = false\n[listeners.udp]\nenabled = false\n")).udp, disabled);
  // A disabled table keeps nothing and checks nothing after the mode and target.
  EXPECT_EQ(compile_one(listener("[\"socks5\"]", "[listeners.udp]\nenabled = false\nbind = \"not an address\"\n"
                                                 "max_associations = 0\nmode = \"standalone\"\n"))
                .udp,
            disabled);

  // A table counts as enabled unless it says otherwise, which is why udp_enabled = false conflicts
  // even with an empty one. Disabling the table does not skip the mode name or the protocol
  // requirement: both are still checked in the last two rows.
  expect_errors({
      {listener("[\"http\"]", "udp_enabled = true\n"), "configuration error at listeners[0]: udp_enabled = true requires socks5 protocol"},
      {listener("[\"http\"]", "[listeners.udp]\n"), "configuration error at listeners[0]: UDP config requires socks5 protocol"},
      {listener("[\"socks5\"]", "udp_enabled = false\n[listeners.udp]\n"),
       "configuration error at listeners[0]: udp_enabled = false conflicts with [listeners.udp] enabled = true"},
      {listener("[\"socks5\"]", "udp_enabled = false\n[listeners.udp]\nenabled = true\n"),
       "configuration error at listeners[0]: udp_enabled = false conflicts with [listeners.udp] enabled = true"},
      {listener("[\"socks5\"]", "[listeners.udp]\nenabled = false\nmode = \"bogus\"\n"),
       "configuration error at listeners[0].udp.mode: unknown UDP mode 'bogus'; expected 'socks5_udp_associate', "
       "'standalone_vexo_udp', 'shadowsocks_udp', or 'echo'"},
      {listener("[\"http\"]", "[listeners.udp]\nenabled = false\n"),
       "configuration error at listeners[0]: UDP config requires socks5 protocol"},
  });
}

TEST(CompileListenerUdp, Modes) {
  // Ties a protocols array and a spelling of the mode to the value it must compile to.
  struct ModeCase {
    std::string protocols;
    std::string mode;
    UdpMode expected;
  };
  // Long and short spellings give the same mode. The standalone mode compiles on a listener that
  // serves only http, so the socks5 requirement belongs to the mode and not to UDP as a whole.
  for (const auto& c : std::vector<ModeCase>{
           {"[\"socks5\"]", "socks5", UdpMode::Socks5UdpAssociate},
           {"[\"socks5\"]", "socks5_udp_associate", UdpMode::Socks5UdpAssociate},
           {"[\"http\"]", "standalone_vexo_udp", UdpMode::StandaloneVexoUdp},
           {"[\"http\"]", "standalone", UdpMode::StandaloneVexoUdp},
           {"[\"echo\"]", "echo", UdpMode::UdpEcho},
       }) {
    const auto l = compile_one(listener(c.protocols, "[listeners.udp]\nmode = \"" + c.mode + "\"\n"));
    ASSERT_TRUE(l.udp) << c.mode;
    EXPECT_EQ(l.udp->mode, c.expected) << c.mode;
  }
  // The underscore and hyphen spellings are equal, and this mode needs a target but no socks5.
  for (const std::string mode : {"fixed_target", "fixed-target"}) {
    const auto l = compile_one(listener("[\"http\"]", "[listeners.udp]\nmode = \"" + mode + "\"\nfixed_target = \"1.2.3.4:53\"\n"));
    EXPECT_EQ(l.udp->mode, UdpMode::UdpFixedTarget);
    EXPECT_EQ(l.udp->fixed_target, core::TargetAddr::parse("1.2.3.4:53").value());
  }
  // The Shadowsocks mode needs this section as well as the protocol, so the text is shared by the
  // good cases and by the error rows that must fail for another reason.
  const std::string ss = "[listeners.shadowsocks]\nmethod = \"aes-128-gcm\"\npassword = \"pw\"\n";
  for (const std::string mode : {"shadowsocks_udp", "shadowsocks"}) {
    const auto l = compile_one(listener("[\"shadowsocks\"]", "[listeners.udp]\nmode = \"" + mode + "\"\n" + ss));
    EXPECT_EQ(l.udp->mode, UdpMode::ShadowsocksUdp);
    // Client pinning is on without being written. Switching it off in this mode is an error, as a
    // row below shows.
    EXPECT_TRUE(l.udp->client_pin);
  }

  // Each row breaks one requirement of a mode. A malformed fixed_target is rejected even when the
  // mode is left at its default, which does not require a target. An ssr section does not stand in
  // for the shadowsocks one, although it can fill the listener's Shadowsocks settings when UDP is
  // not involved.
  expect_errors({
      {listener("[\"socks5\"]", "[listeners.udp]\nmode = \"SOCKS5\"\n"),
       "configuration error at listeners[0].udp.mode: unknown UDP mode 'SOCKS5'; expected 'socks5_udp_associate', "
       "'standalone_vexo_udp', 'shadowsocks_udp', or 'echo'"},
      // An unknown mode is reported at the mode only where socks5, which the default mode needs, is served.
      {listener("[\"http\"]", "[listeners.udp]\nmode = \"bogus\"\n"),
       "configuration error at listeners[0]: UDP config requires socks5 protocol"},
      {listener("[\"socks5\"]", "[listeners.udp]\nmode = \"echo\"\n"),
       "configuration error at listeners[0]: echo UDP mode requires echo protocol"},
      {listener("[\"http\"]", "[listeners.udp]\nmode = \"fixed_target\"\n"),
       "configuration error at listeners[0].udp.fixed_target: fixed_target UDP mode requires a target"},
      {listener("[\"socks5\"]", "[listeners.udp]\nfixed_target = \"backend\"\n"),
       "configuration error at listeners[0].udp.fixed_target: " + core::TargetAddr::parse("backend").error()},
      {listener("[\"socks5\"]", "[listeners.udp]\nmode = \"shadowsocks_udp\"\n" + ss),
       "configuration error at listeners[0]: shadowsocks_udp mode requires shadowsocks protocol"},
      {listener("[\"shadowsocks\"]", "[listeners.udp]\nmode = \"shadowsocks_udp\"\nclient_pin = false\n" + ss),
       "configuration error at listeners[0].udp.client_pin: shadowsocks_udp mode requires client_pin = true for security"},
      {listener("[\"shadowsocks\", \"ssr\"]", "[listeners.udp]\nmode = \"shadowsocks_udp\"\n[listeners.ssr]\n"),
       "configuration error at listeners[0]: shadowsocks_udp mode requires [listeners.shadowsocks] section with method "
       "and password"},
      {listener("[\"shadowsocks\"]", "[listeners.udp]\nmode = \"shadowsocks_udp\"\n[listeners.shadowsocks]\nmethod = \"\"\npassword = \"p\"\n"),
       "configuration error at listeners[0].shadowsocks.method: shadowsocks method must not be empty"},
      {listener("[\"shadowsocks\"]", "[listeners.udp]\nmode = \"shadowsocks_udp\"\n[listeners.shadowsocks]\nmethod = \"m\"\npassword = \"\"\n"),
       "configuration error at listeners[0].shadowsocks.password: shadowsocks password must not be empty"},
  });
}

TEST(CompileListenerUdp, Limits) {
  // The values differ from the defaults, and the three association and target limits differ from
  // each other, so a key that is ignored or stored in the wrong member shows up. 257 is the
  // smallest datagram size accepted.
  const auto l = compile_one(listener("[\"socks5\"]", R"([listeners.udp]
bind = "[::1]:5353"
advertise = "::1"
idle_timeout = "0s"
target_idle_timeout = "1500ms"
upstream_connect_timeout = "2s"
upstream_udp_bind = "10.0.0.1:7"
max_associations = 1
max_targets_per_association = 2
max_datagram_size = 257
max_associations_global = 3
client_pin = false
allow_private_egress = false
)"));
  ASSERT_TRUE(l.udp);
  // Refers into l, which has to stay alive while u is used.
  const UdpSettings& u = *l.udp;
  EXPECT_EQ(u.bind, UdpSocketAddr(boost::asio::ip::make_address("::1"), 5353));
  // Records that the document gave a bind, which the address alone does not tell; the defaults
  // checked below have it false.
  EXPECT_TRUE(u.bind_written);
  EXPECT_EQ(u.advertise, boost::asio::ip::make_address("::1"));
  // A zero timeout is accepted, unlike a zero limit.
  EXPECT_EQ(u.idle_timeout, (Duration{0, 0}));
  // A Duration is seconds and nanoseconds, so 1500ms splits into 1 second and 500000000
  // nanoseconds.
  EXPECT_EQ(u.target_idle_timeout, (Duration{1, 500000000}));
  EXPECT_EQ(u.upstream_connect_timeout, (Duration{2, 0}));
  EXPECT_EQ(u.upstream_udp_bind, UdpSocketAddr(boost::asio::ip::make_address("10.0.0.1"), 7));
  EXPECT_EQ(u.max_associations, 1u);
  EXPECT_EQ(u.max_targets_per_association, 2u);
  EXPECT_EQ(u.max_datagram_size, 257u);
  EXPECT_EQ(u.max_associations_global, 3u);
  EXPECT_FALSE(u.client_pin);
  EXPECT_FALSE(u.allow_private_egress);

  // The defaults are spelled out as literals here because the selection tests compare against
  // defaults() itself and would not notice a changed value.
  const UdpSettings d = UdpSettings::defaults();
  EXPECT_EQ(d.bind, UdpSocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_FALSE(d.bind_written);
  EXPECT_EQ(d.upstream_udp_bind, d.bind);
  EXPECT_EQ(d.idle_timeout, (Duration{60, 0}));
  EXPECT_EQ(d.target_idle_timeout, (Duration{30, 0}));
  EXPECT_EQ(d.upstream_connect_timeout, (Duration{10, 0}));
  EXPECT_EQ(d.max_associations, 1024u);
  EXPECT_EQ(d.max_targets_per_association, 64u);
  EXPECT_EQ(d.max_datagram_size, 65535u);
  EXPECT_EQ(d.max_associations_global, 1024u);
  EXPECT_TRUE(d.client_pin && d.allow_private_egress && d.enabled);
  // The upper end of the range is included: 65535 compiles, and 65536 fails below.
  EXPECT_EQ(compile_one(listener("[\"socks5\"]", "[listeners.udp]\nmax_datagram_size = 65535\n")).udp->max_datagram_size, 65535u);

  // Puts one setting into the UDP table of a socks5 listener, which satisfies the default mode, so
  // the setting under test is what fails.
  const auto udp = [](const std::string& body) { return listener("[\"socks5\"]", "[listeners.udp]\n" + body + "\n"); };
  // A duration error keeps its own prefix inside the outer one, so configuration error appears
  // twice in those messages. A socket address needs a numeric host and a port of at most 65535,
  // with brackets around IPv6, so a host name, a missing port and ::1:53 are all refused. An
  // advertised address is the reverse: it has no port, and brackets make it invalid.
  expect_errors({
      {udp("max_datagram_size = 256"), "configuration error at listeners[0].udp.max_datagram_size: must be between 257 and 65535, got 256"},
      {udp("max_datagram_size = 65536"), "configuration error at listeners[0].udp.max_datagram_size: must be between 257 and 65535, got 65536"},
      {udp("max_associations = 0"), "configuration error at listeners[0].udp.max_associations: must be greater than 0"},
      {udp("max_targets_per_association = 0"), "configuration error at listeners[0].udp.max_targets_per_association: must be greater than 0"},
      {udp("max_associations_global = 0"), "configuration error at listeners[0].udp.max_associations_global: must be greater than 0"},
      {udp("idle_timeout = \"5\""), "configuration error at listeners[0].udp.idle_timeout: configuration error at duration: missing unit in duration: 5"},
      {udp("target_idle_timeout = \"5x\""), "configuration error at listeners[0].udp.target_idle_timeout: configuration error at duration: unknown duration unit: x"},
      {udp("upstream_connect_timeout = \"\""), "configuration error at listeners[0].udp.upstream_connect_timeout: configuration error at duration: empty duration"},
      {udp("advertise = \"[::1]\""), "configuration error at listeners[0].udp.advertise: invalid IP address: [::1]"},
      {udp("bind = \"localhost:5353\""), "configuration error at listeners[0].udp.bind: invalid socket address: localhost:5353"},
      {udp("bind = \"127.0.0.1\""), "configuration error at listeners[0].udp.bind: invalid socket address: 127.0.0.1"},
      {udp("bind = \"127.0.0.1:65536\""), "configuration error at listeners[0].udp.bind: invalid socket address: 127.0.0.1:65536"},
      {udp("upstream_udp_bind = \"::1:53\""), "configuration error at listeners[0].udp.upstream_udp_bind: invalid socket address: ::1:53"},
  });
}

}  // namespace
}  // namespace oxbrow::config
