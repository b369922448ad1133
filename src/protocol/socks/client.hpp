#pragma once
// The client sides of SOCKS5 (RFC 1928 with the RFC 1929 username/password method) and of
// SOCKS4/4a: ask the server at the other end of a stream to CONNECT to a target. On success
// the stream carries the tunnel; the bound address the server reports is read and dropped.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/hop.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "protocol/socks/error.hpp"
#include "protocol/socks/socks_addr.hpp"

namespace oxbrow::protocol::socks {

// Offers username/password besides "no authentication" when credentials are given.
boost::asio::awaitable<core::Result<void, Socks5Error>> socks5_client_connect(
    core::BoxedStream& stream, SocksAddr target, std::optional<core::HopCredentials> credentials);

// A domain target is sent in the SOCKS4a form; an IPv6 target cannot be sent. Arguments are
// taken by value: the operation owns what it sends.
boost::asio::awaitable<core::Result<void, Socks4Error>> socks4_client_connect(core::BoxedStream& stream,
                                                                              core::TargetAddr target,
                                                                              core::SecretString user_id);

}  // namespace oxbrow::protocol::socks
