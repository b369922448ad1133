/*
 * Runs ClientTlsWrapper against a live `openssl s_server` and against an in-memory stream pair.
 * through_tls_hop puts a wrapper into a HopTable, connects a chain of one Raw hop with TLS on,
 * sends a line and returns either the reversed line or the chain's error, along with the agreed
 * ALPN. The tests vary what the wrapper holds: configurations made beforehand, or null ones that
 * leave it to build from its options during the call. The last test calls wrap directly, so that
 * it can look at the far end of the stream.
 */
#include "tls/wrapper.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/chain.hpp"
#include "core/duplex_stream.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"
#include "tls/handshake.hpp"
#include "tls_fixture.hpp"

namespace oxbrow::tls {
namespace {

namespace net = boost::asio;
using testing::Pki;
using namespace std::chrono_literals;

// The Raw hop: no handshake of its own.
class RawHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Raw; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr&, const core::Hop&,
                               std::size_t) const override {
    // The stream goes back untouched, so what the test writes after connect_chain travels straight
    // over the TLS layer to the server.
    co_return std::move(stream);
  }
};

// `openssl s_server -rev` answers each line reversed; it agrees on "h2" when offered.
test_support::Peer s_server_rev() {
  // With `-naccept 1` the server serves one connection and exits, which is why each test case
  // starts its own.
  return test_support::openssl_s_server({"-cert", Pki::get().path("server.pem").string(), "-key",
                                         Pki::get().path("server.key").string(), "-naccept", "1", "-rev", "-alpn",
                                         "h2"});
}

TlsClientOptions trusting(const RootStore& roots) {
  TlsClientOptions options;
  options.roots = roots;
  return options;
}

// A failed build is recorded by the EXPECT and then gives null. The wrapper takes null as having
// no such configuration, so the test carries on along the per-call path.
SharedTlsClientConfig built(const RootStore& roots, std::vector<std::string> alpn) {
  TlsClientOptions options = trusting(roots);
  options.alpn = std::move(alpn);
  auto config = build_tls_client_config(std::move(options));
  EXPECT_TRUE(config);
  return config ? *config : nullptr;
}

// One text field serves both outcomes, so a test that expects an answer shows the chain's error in
// its failure message. alpn stays empty when the chain fails as well as when nothing was agreed.
struct HopAnswer {
  std::string text;  // the reversed line, or the chain's error
  std::optional<std::string> alpn;
};

// Connects through one Raw hop with TLS (asking for the HTTP/2 ALPN list when `http2`) and sends
// a line.
HopAnswer through_tls_hop(std::shared_ptr<const ClientTlsWrapper> wrapper, uint16_t port, bool http2) {
  core::HopTable executor;
  executor.handlers = {std::make_shared<RawHandler>()};
  executor.tls_wrapper = std::move(wrapper);
  core::Hop hop;
  hop.protocols = {core::ProtocolKind::Raw};
  // The table has a handler for Raw alone, and the test still exchanges a plain line with this
  // protocol added; what changes is the ALPN the hop asks for.
  if (http2) hop.protocols.push_back(core::ProtocolKind::Http2);
  hop.endpoint = {"127.0.0.1", port};
  hop.tls = true;
  const std::vector<core::Hop> hops{hop};
  const core::TargetAddr target = core::TargetAddr::from_endpoint("127.0.0.1", port);
  HopAnswer answer;
  net::io_context io;
  // The coroutine holds references to the locals above. io is declared after them and so is
  // destroyed first, taking a coroutine that is still suspended with it before those locals go.
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto r = co_await core::connect_chain(executor, hops, target);
    if (!r) {
      answer.text = r.error().to_string();
      co_return;
    }
    answer.alpn = negotiated_alpn(*r);
    // The newline is needed at both ends: the server reverses whole lines, and the read below
    // stops at the one it sends back. "chained\n" returns as "deniahc\n".
    const std::string line = "chained\n";
    co_await net::async_write(*r, net::buffer(line), net::use_awaitable);
    // A failed write or read throws inside the coroutine and detached discards the exception. text
    // then lacks the full answer, and the caller's comparison fails.
    co_await net::async_read_until(*r, net::dynamic_buffer(answer.text), '\n', net::use_awaitable);
  }, net::detached);
  // Returns as soon as the coroutine ends. The limit turns a server that stalls into an empty
  // answer instead of a test that hangs.
  io.run_for(20s);
  return answer;
}

// Each handshake gets the configuration that offers what the hop asks for: the shared one, the
// HTTP/2 one, or one built for that call from the same trust when the wrapper has none.
TEST(ClientTlsWrapper, ChainHopsGetTheConfigurationTheyAskFor) {
  ASSERT_TRUE(test_support::have_program("openssl"));
  const RootStore ca = *load_root_store(Pki::get().pem("ca.pem"));
  struct Case {
    const char* name;
    bool with_configs;
    bool http2;
    std::optional<std::string> alpn;
  } cases[] = {
      {"shared", true, false, std::nullopt},
      {"http2", true, true, "h2"},
      {"per call, no ALPN", false, false, std::nullopt},
      {"per call, HTTP/2", false, true, "h2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server = s_server_rev();
    ASSERT_TRUE(server) << server.error;
    // The arguments are the trust, the configuration without ALPN and the HTTP/2 one. The HTTP/2
    // list offers two names, and the server, which knows "h2" alone, picks that. With both null,
    // the same answers must come from configurations built during the call.
    auto wrapper = c.with_configs ? std::make_shared<const ClientTlsWrapper>(trusting(ca), built(ca, {}),
                                                                             built(ca, {"h2", "http/1.1"}))
                                  : std::make_shared<const ClientTlsWrapper>(trusting(ca), nullptr, nullptr);
    const HopAnswer answer = through_tls_hop(std::move(wrapper), server.port, c.http2);
    EXPECT_EQ(answer.text, "deniahc\n");
    EXPECT_EQ(answer.alpn, c.alpn);
  }
}

// The server's certificate comes from the test Pki, while the wrapper trusts the built-in roots,
// so verification must fail. It has to fail alike with a ready configuration and with one built
// for the call.
TEST(ClientTlsWrapper, UntrustedServerFailsTheHopsTlsStep) {
  ASSERT_TRUE(test_support::have_program("openssl"));
  for (const bool with_configs : {true, false}) {
    const auto server = s_server_rev();
    ASSERT_TRUE(server) << server.error;
    const RootStore& roots = builtin_root_store();
    auto wrapper = std::make_shared<const ClientTlsWrapper>(trusting(roots), with_configs ? built(roots, {}) : nullptr,
                                                            nullptr);
    const std::string error = through_tls_hop(std::move(wrapper), server.port, false).text;
    // The prefix names the hop, the TLS step and the cause; whatever text follows it is left open.
    EXPECT_TRUE(error.starts_with("hop 0: tls handshake failed: I/O error: certificate verify failed")) << error;
  }
}

// With both configurations null the wrapper must build one from its options, and the insecure flag
// there makes that fail. The hop itself does not ask for insecure TLS, so the chain gets as far as
// the TLS step and reports the build error under it.
TEST(ClientTlsWrapper, ConfigurationThatCannotBeBuiltFailsTheHop) {
  TlsClientOptions insecure = trusting(builtin_root_store());
  insecure.insecure = true;
  auto wrapper = std::make_shared<const ClientTlsWrapper>(std::move(insecure), nullptr, nullptr);
  // The TCP connection has to succeed for the chain to reach the TLS step, so something must
  // listen even though its handler does nothing.
  test_support::LoopbackServer silent([](int) {});
  EXPECT_EQ(through_tls_hop(std::move(wrapper), silent.port(), false).text,
            "hop 0: tls handshake failed: TLS handshake failed: insecure TLS requires the insecure-tls feature");
}

// Asked for a handshake without certificate verification, the wrapper refuses before sending
// anything; the chain refuses such hops itself before it gets that far.
TEST(ClientTlsWrapper, InsecureFlagIsRefusedWithoutAByteSent) {
  // The options and the ready configuration both verify certificates, so the refusal can come from
  // nothing but the flag passed to wrap.
  const ClientTlsWrapper wrapper(trusting(builtin_root_store()), built(builtin_root_store(), {}), nullptr);
  net::io_context io;
  auto pair = core::make_duplex_pair(io.get_executor());
  std::string refusal;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    // The near end is moved into wrap, so a refusal also gives it up; the far end can then read
    // end of stream instead of waiting.
    auto wrapped = co_await wrapper.wrap(std::move(pair.first), "localhost", std::nullopt, true);
    refusal = wrapped ? "wrapped" : wrapped.error().to_string();
  }, net::detached);
  io.run();
  EXPECT_EQ(refusal, "insecure TLS requires the insecure-tls feature");
  // Room for one byte is enough: had anything been sent, the read would return it with n = 1 and
  // no error before reaching the end.
  std::string sent(1, '\0');
  bool read_done = false;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto [ec, n] = co_await pair.second.async_read_some(net::buffer(sent), net::as_tuple(net::use_awaitable));
    EXPECT_EQ(ec, net::error::eof) << ec.message();
    EXPECT_EQ(n, 0u);
    read_done = true;
  }, net::detached);
  // The first run used up its work and left the context stopped; without restart the second run
  // would return at once and the read would not take place.
  io.restart();
  io.run();
  // The checks on the read sit inside the coroutine, so if it never finished they would be skipped
  // silently. This flag catches that.
  EXPECT_TRUE(read_done);
}

}  // namespace
}  // namespace oxbrow::tls
