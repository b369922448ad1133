// What an upstream HTTP proxy or origin sends back, fed arbitrary bytes: the response heads and
// body of a forwarded request (informational heads, lengths, chunk-size lines, trailers), and
// the response to the CONNECT client. The pure line parsers get the raw text too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/stream_input.hpp"
#include "protocol/http/connect_client.hpp"
#include "protocol/http/forward_relay.hpp"
#include "protocol/http/message.hpp"

namespace {

using namespace oxbrow;
namespace net = boost::asio;
namespace http = protocol::http;

constexpr std::array<const char*, 4> kMethods = {"GET", "HEAD", "POST", "CONNECT"};

net::awaitable<void> relay_forward_response(core::BoxedStream stream, std::string method) {
  core::BufferedReader upstream(std::move(stream));
  auto client = fuzz::sink(upstream.get_executor());
  (void)co_await http::relay_response(upstream, client, std::move(method));
}

net::awaitable<void> connect_through(core::BoxedStream stream, bool with_credentials) {
  co_await fuzz::drain_result(co_await http::http_connect(
      std::move(stream), *core::TargetAddr::parse("example.com:443"), fuzz::hop_credentials(with_credentials)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const std::size_t capacity = fuzz::capacity_from(in.byte());
  const auto text = fuzz::as_text(in.rest());
  (void)http::parse_chunk_size(text);
  (void)http::read_connect_status_line(text, http::kConnectStatusLineMax);
  if ((mode & 1) != 0) {
    fuzz::run_server(in.rest(), capacity,
                     [&](core::BoxedStream s) { return connect_through(std::move(s), (mode & 2) != 0); });
  } else {
    fuzz::run_server(in.rest(), capacity, [&](core::BoxedStream s) {
      return relay_forward_response(std::move(s), kMethods[(mode >> 1) % kMethods.size()]);
    });
  }
  return 0;
}
