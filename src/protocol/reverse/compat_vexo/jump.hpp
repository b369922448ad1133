#pragma once
// The two dialogues a vexo backward client speaks to the jump proxies on its way to the
// backward server: HTTP CONNECT and SOCKS5, each turning a stream connected to the proxy into
// one tunnelled to the next address.

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/hop.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "protocol/reverse/error.hpp"

namespace oxbrow::protocol::reverse {

inline constexpr std::size_t kMaxJumpResponseHeaders = 16384;

// `response_limit_ms` bounds each read of the answer; 0 means no limit. Bytes the proxy sent
// after the answer's head are handed out ahead of the tunnelled stream.
boost::asio::awaitable<core::Result<core::BoxedStream, ReverseError>> http_connect_jump(
    core::BoxedStream stream, std::optional<core::HopCredentials> credentials, core::TargetAddr target,
    std::uint64_t response_limit_ms, const core::Clock& clock = core::steady_clock());

boost::asio::awaitable<core::Result<core::BoxedStream, ReverseError>> socks5_jump(
    core::BoxedStream stream, std::optional<core::HopCredentials> credentials, core::TargetAddr target);

// The SOCKS5 address of `target` followed by its port.
core::Result<std::vector<std::uint8_t>, ReverseError> encode_jump_target(const core::TargetAddr& target);

}  // namespace oxbrow::protocol::reverse
