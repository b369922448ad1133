#pragma once
// The client side of an HTTP/2 CONNECT hop: a tunnel to the target as one stream of a pooled
// connection to the proxy. A pooled connection with a free slot carries the request when there
// is one (the transport the chain opened is then closed unused); otherwise the transport becomes
// a new pooled connection.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/hop.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "protocol/http/error.hpp"
#include "protocol/http/h2/pool.hpp"
#include "protocol/http/h2/stream.hpp"

namespace oxbrow::protocol::http {

class H2ConnectError {
 public:
  enum class Kind { Io, H2, Http, PoolExhausted, DnsRebinding };

  static H2ConnectError h2(std::string text) { return H2ConnectError(Kind::H2, std::move(text)); }
  static H2ConnectError pool_exhausted() { return H2ConnectError(Kind::PoolExhausted, {}); }
  // An error of the HTTP/2 library: its display text.
  static H2ConnectError from_h2(const boost::system::error_code& ec) { return h2(ec.message()); }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // "H2 protocol error: {text}", "pool exhausted: no connections available and pool at capacity".
  std::string to_string() const;
  // The variant name, with the value in parentheses for the carrying ones.
  std::string debug() const;
  const core::IoError* io_error() const noexcept { return nullptr; }

 private:
  H2ConnectError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The client stream of a CONNECT tunnel; it holds its connection's slot until dropped.
using H2ConnectStream = H2StreamAdapter<H2StreamLease>;

// The request's authority and "host": the target with its port, an IPv6 host in brackets.
std::string h2_connect_authority(const core::TargetAddr& target);

// Opens a CONNECT stream to `target` through the proxy `key` names. The caller may abandon it
// at any wait; the slot it took is given back.
boost::asio::awaitable<core::Result<core::BoxedStream, H2ConnectError>> open_h2_connect_stream(
    H2PoolKey key, std::optional<core::HopCredentials> credentials, core::BoxedStream transport,
    core::TargetAddr target, H2ConnectionPool& pool = h2_connection_pool());

}  // namespace oxbrow::protocol::http
