#pragma once
// Runs one server-side accept operation against a scripted client over an in-memory stream
// pair and records both what the server decided and the exact bytes the client received.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/duplex_stream.hpp"
#include "inbound/accepted_request.hpp"

namespace oxbrow::test_support {

namespace net = boost::asio;
using inbound::AcceptedRequest;
using inbound::AcceptFailure;
using inbound::AcceptResult;

using ServerOp = std::function<net::awaitable<AcceptResult>(core::BoxedStream)>;

inline std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Owns the event loop for the whole test, so streams kept in a result stay usable.
class Exchange {
  // First, so that it outlives every stream and pending operation below.
  net::io_context io_;

 public:
  std::optional<AcceptResult> result;
  // Every byte the client read.
  std::string reply;
  // The server side closed the connection (after its reply, if any).
  bool closed = false;

  // The client writes `pieces` one by one, letting the server consume each before the next;
  // with `half_close` it then shuts its write side. It reads until the server closes, or until
  // nothing more happens once the server has decided.
  Exchange& run(const ServerOp& server, std::vector<std::string> pieces, bool half_close = false) {
    auto pair = core::make_duplex_pair(io_.get_executor(), 1 << 20);
    client_ = std::move(pair.first);
    net::co_spawn(
        io_, [this, server, stream = std::move(pair.second)]() mutable -> net::awaitable<void> {
          result.emplace(co_await server(std::move(stream)));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    net::co_spawn(io_, client(std::move(pieces), half_close), net::detached);
    // A server still waiting for input the script does not send gives up after a quiet spell.
    while (!result && io_.run_one_for(std::chrono::milliseconds(200)) != 0) {
    }
    while (io_.poll() != 0) {
    }
    return *this;
  }

  // The request the server accepted; fails the test otherwise.
  AcceptedRequest& accepted() {
    EXPECT_TRUE(result && result->has_value()) << (result && !result->has_value() ? result->error().to_string() : "");
    return result->value();
  }
  // The failure text; fails the test when the server accepted.
  std::string failure() const {
    EXPECT_TRUE(result && !result->has_value());
    return result && !result->has_value() ? result->error().to_string() : std::string();
  }
  bool auth_failed() const {
    return result && !result->has_value() && result->error().kind() == AcceptFailure::Kind::AuthenticationFailed;
  }

  // Reads from the stream a server handed on, until `n` bytes or its end.
  std::string read_from(core::BoxedStream& stream, std::size_t n) {
    std::string got;
    net::co_spawn(io_, [&]() -> net::awaitable<void> {
      char buf[4096];
      while (got.size() < n) {
        auto [ec, k] = co_await stream.async_read_some(net::buffer(buf, std::min(sizeof buf, n - got.size())),
                                                       net::as_tuple(net::use_awaitable));
        got.append(buf, k);
        if (ec) break;
      }
    }, net::detached);
    while (io_.poll() != 0) {
    }
    return got;
  }
  void send_more(std::string more) {
    net::co_spawn(io_, [this, more = std::move(more)]() -> net::awaitable<void> {
      co_await net::async_write(client_, net::buffer(more), net::as_tuple(net::use_awaitable));
    }, net::detached);
    while (io_.poll() != 0) {
    }
  }

  net::io_context& io() { return io_; }

 private:
  net::awaitable<void> client(std::vector<std::string> pieces, bool half_close) {
    for (const auto& piece : pieces) {
      auto [ec, n] = co_await net::async_write(client_, net::buffer(piece), net::as_tuple(net::use_awaitable));
      if (ec) break;
      for (int i = 0; i < 20; ++i) co_await net::post(io_, net::use_awaitable);
    }
    if (half_close) co_await client_.async_shutdown(net::as_tuple(net::use_awaitable));
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await client_.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      reply.append(buf, n);
      if (ec) {
        closed = true;
        co_return;
      }
    }
  }

  core::BoxedStream client_;
};

}  // namespace oxbrow::test_support
