#pragma once
// One proxied byte stream inside one WebSocket connection, in either role: every write goes out
// as one binary message, and the binary messages that arrive read back as one continuous stream.
// Text messages are skipped with a warning; a binary message over 8 MiB fails the read with
// "message too large: {size} > {max}" and is discarded whole. Shutdown sends a Close frame with
// an empty payload. Dropping the stream sends nothing.
//
// A single-frame message (what peers send for bulk data) is read straight into the caller's
// buffer; only fragmented messages are gathered first, so that none over the limit is delivered
// in part.

#include <cstdint>

#include <boost/beast/websocket/stream.hpp>

#include "core/stream.hpp"

namespace oxbrow::protocol::websocket {

inline constexpr uint64_t kMaxMessageSize = 8'388'608;
// The library's own limit, far above the tunnel's, so that the tunnel sees the size.
inline constexpr uint64_t kLibraryMessageLimit = 64ull << 20;

using WsStream = boost::beast::websocket::stream<core::BoxedStream>;

// Applies the options every tunnel connection runs with, before its handshake.
void configure_connection(WsStream& ws);

// Wraps a connection whose handshake has completed.
core::BoxedStream make_tunnel_stream(WsStream ws);

}  // namespace oxbrow::protocol::websocket
