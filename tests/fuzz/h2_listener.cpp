// The h2 listener's connection handler fed arbitrary client bytes: the preface and settings,
// then any frames. Each CONNECT stream it accepts runs through request execution to an
// upstream that echoes what it receives, so tunnel bytes flow both ways under the client's
// flow-control windows; the listener takes no credentials or basic ones.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/clock.hpp"
#include "fuzz/stream_input.hpp"
#include "server/execute_fakes.hpp"
#include "server/h2_listener.hpp"

namespace {

using namespace oxbrow;
namespace net = boost::asio;

// What the upstream end receives, written back until its end, then its own end.
net::awaitable<void> echo(core::BoxedStream stream) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto [read_ec, n] = co_await stream.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    if (read_ec) break;
    auto [write_ec, m] = co_await net::async_write(stream, net::buffer(buf.data(), n), net::as_tuple(net::use_awaitable));
    if (write_ec) co_return;
  }
  co_await stream.async_shutdown(net::as_tuple(net::use_awaitable));
}

std::shared_ptr<const server::UpstreamConnector> echoing_connector(const net::any_io_executor& executor,
                                                                    const core::Clock& clock) {
  auto connector = std::make_shared<server::testing::FakeConnector>();
  connector->clock = &clock;
  connector->on_dial = [executor]() -> server::testing::FakeConnector::DialResult {
    auto pair = core::make_duplex_pair(executor, 8192);
    net::co_spawn(executor, echo(std::move(pair.second)), net::detached);
    return std::move(pair.first);
  };
  return connector;
}

net::awaitable<void> serve(core::BoxedStream stream, bool with_credentials, const core::Clock& clock) {
  auto settings = std::make_shared<server::AcceptSettings>();
  settings->protocols = {core::InboundProtocol::H2};
  if (with_credentials) {
    settings->auth = inbound::ListenerAuth::credentials(core::SecretString("alice"), core::SecretString("s3cret"));
  }
  server::ConnectionContext context;
  context.listener_name = "h2";
  context.peer_addr = net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 40000);
  context.accept = std::move(settings);
  context.router = std::make_shared<server::testing::ScriptedRouter>([] { return server::testing::direct_outcome(); });
  context.connector = echoing_connector(stream.get_executor(), clock);
  context.clock = &clock;
  co_await server::serve_h2_connection(std::move(stream), std::move(context));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const std::size_t capacity = fuzz::capacity_from(in.byte());
  // Time stands still: every wait ends by the input's end, never by a timer.
  const core::ManualClock clock;
  fuzz::run_server(in.rest(), capacity, [&](core::BoxedStream s) { return serve(std::move(s), (mode & 1) != 0, clock); });
  return 0;
}
