#pragma once
// A connection to a final target through a chain of hops: checks, the transport to hop 0,
// then TLS and the protocol handshake of each hop in turn. No time limit, no logging: callers
// bound it with a deadline of their own and drop it when that passes, which closes whatever
// was opened.

#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "core/hop.hpp"
#include "core/hop_table.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::core {

// All three are borrowed for the whole operation. `local_bind` is the caller's address for
// hop 0's TCP dial, used when that hop names no local bind of its own.
boost::asio::awaitable<Result<BoxedStream, ChainError>> connect_chain(
    const HopTable& table, std::span<const Hop> hops, const TargetAddr& target,
    std::optional<boost::asio::ip::tcp::endpoint> local_bind = std::nullopt);

// Hop 0's local bind text: none, an IP address (port 0), or an IP address with a port.
// Fails with InvalidChain "hop 0: invalid local bind '{text}': {reason}".
Result<std::optional<boost::asio::ip::tcp::endpoint>, ChainError> parse_local_bind(
    const std::optional<std::string>& text);

// An absent transport fails with InvalidChain "hop 0: transport {kind} cannot be opened".
Result<HopOperation, ChainError> open_transport_or_fail(std::optional<HopOperation> operation, ProtocolKind kind);

}  // namespace oxbrow::core
