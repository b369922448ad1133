// A service's Trojan and wss hops verify their servers against the trust the service was
// started with: a self-signed certificate is accepted when given, refused on the built-in roots.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/whole_file.hpp"
#include "support/configs.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/temp_dir.hpp"
#include "tls/roots.hpp"
#include "uri/uri.hpp"

namespace oxbrow::runtime {
namespace {

using namespace oxbrow::runtime::testing;
using namespace std::chrono_literals;

// A SOCKS5 listener whose every connection goes through the one hop.
config::CompiledConfig through_hop(core::Hop hop) {
  config::CompiledConfig config;
  config.listeners.push_back(listener("socks", "127.0.0.1:0", {core::InboundProtocol::Socks5}));
  config::UpstreamSpec spec = upstream("u");
  spec.chain.hops = {std::move(hop)};
  config.upstreams = {std::move(spec)};
  config.groups = {group("g", {"u"})};
  config.rules = {rule_to_group("all", "g")};
  return config;
}

core::Hop hop_to(core::ProtocolKind kind, uint16_t port) {
  core::Hop hop;
  hop.protocols = {kind};
  hop.endpoint = {"127.0.0.1", port};
  return hop;
}

StartOptions trusting(const test_support::TestCertificate& certificate) {
  StartOptions options;
  options.upstream_tls.emplace();
  options.upstream_tls->roots = *tls::load_root_store(certificate.cert_pem);
  return options;
}

// Sends `payload` through the SOCKS5 listener towards 127.0.0.1:`target_port` and returns
// what came back, or nullopt when the service refused the connect.
std::optional<std::string> through_socks5(uint16_t listener_port, uint16_t target_port, const std::string& payload) {
  Client client(listener_port);
  if (!client.connected()) return std::nullopt;
  client.send(std::string("\x05\x01\x00", 3));
  if (client.receive(5s) != std::string("\x05\x00", 2)) return std::nullopt;
  std::string connect("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  connect += static_cast<char>(target_port >> 8);
  connect += static_cast<char>(target_port & 0xff);
  client.send(connect);
  const auto reply = client.receive(10s);
  if (!reply || reply->size() < 2 || (*reply)[1] != 0) return std::nullopt;
  client.send(payload);
  std::string answer;
  while (answer.size() < payload.size()) {
    const auto more = client.receive(10s);
    if (!more || more->empty()) break;
    answer += *more;
  }
  return answer;
}

class UpstreamTls : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"openssl", "trojan", "python3"}) ASSERT_TRUE(test_support::have_program(program));
    certificate_ = test_support::self_signed_certificate(dir_);
    ASSERT_TRUE(certificate_.error.empty()) << certificate_.error;
  }

  // The answer through a service on `hop`, started with the certificate trusted or not.
  std::optional<std::string> answer(const core::Hop& hop, bool trust, uint16_t target_port,
                                    const std::string& payload) {
    RunningService service(through_hop(hop), {}, {},
                           trust ? std::optional<StartOptions>(trusting(certificate_)) : std::nullopt);
    EXPECT_TRUE(service.wait_ready()) << service.prepare_error;
    return through_socks5(service.port(), target_port, payload);
  }

  test_support::TempDir dir_;
  test_support::TestCertificate certificate_;
};

TEST_F(UpstreamTls, TrojanHopTrustsTheServicesCertificate) {
  test_support::LoopbackServer echo(test_support::echo);
  const auto server = test_support::trojan_server(dir_, certificate_, "s3cret", echo.port());
  ASSERT_TRUE(server) << server.error;
  core::Hop hop = hop_to(core::ProtocolKind::Trojan, server.port);
  hop.credentials = core::HopCredentials{core::SecretString(""), core::SecretString("s3cret")};

  EXPECT_EQ(answer(hop, true, echo.port(), "through trojan"), "through trojan");
  EXPECT_EQ(answer(hop, false, echo.port(), "through trojan"), std::nullopt);
}

TEST_F(UpstreamTls, WssHopTrustsTheServicesCertificate) {
  const auto server = test_support::websocket_echo_server(&certificate_);
  ASSERT_TRUE(server) << server.error;
  core::Hop hop = hop_to(core::ProtocolKind::WebSocket, server.port);
  hop.tls = true;
  // The WebSocket server decides where the tunnel leads: it echoes, whatever the target.
  EXPECT_EQ(answer(hop, true, 9, "through wss"), "through wss");
  EXPECT_EQ(answer(hop, false, 9, "through wss"), std::nullopt);
}

// A hop written wss:// is ws over TLS, the certificate checked against the service's trust: it
// reaches our own WebSocket listener behind its TLS table and python3-websockets over TLS, and
// the bytes come back exact.
TEST_F(UpstreamTls, WssUriHopReachesOurTlsWebSocketListenerAndAWebsocketsServer) {
  test_support::LoopbackServer echo(test_support::echo);
  config::CompiledConfig ours;
  ours.listeners.push_back(listener("ws", "127.0.0.1:0", {core::InboundProtocol::WebSocket}));
  ours.listeners[0].fixed_target = core::TargetAddr::from_endpoint("127.0.0.1", echo.port());
  const auto key = core::read_whole_file(certificate_.key_path);
  ASSERT_TRUE(key);
  ours.listeners[0].tls = config::ListenerTlsSpec{certificate_.cert_pem, core::SecretString(*key), {}};
  RunningService listener_service(ours);
  ASSERT_TRUE(listener_service.wait_ready()) << listener_service.prepare_error;
  const auto peer = test_support::websocket_echo_server(&certificate_);
  ASSERT_TRUE(peer) << peer.error;

  std::string payload(300 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) >> 3);
  for (const uint16_t port : {listener_service.port(), peer.port}) {
    SCOPED_TRACE(port);
    auto hop = uri::parse_hop("wss://127.0.0.1:" + std::to_string(port), 0);
    ASSERT_TRUE(hop) << hop.error().to_string();
    ASSERT_TRUE(hop->tls);
    EXPECT_EQ(answer(*hop, true, echo.port(), payload), payload);
    EXPECT_EQ(answer(*hop, false, echo.port(), payload), std::nullopt);
  }
}

}  // namespace
}  // namespace oxbrow::runtime
