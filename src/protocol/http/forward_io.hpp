#pragma once
// Whole-buffer writes for the HTTP client and forward paths.

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/errors.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"

namespace oxbrow::protocol::http {

inline constexpr std::string_view kWriteZeroText = "failed to write whole buffer";

// Repeats partial writes; a write that takes no byte fails with kWriteZeroText.
boost::asio::awaitable<core::Result<void, core::IoError>> write_all(core::BoxedStream& stream,
                                                                    std::span<const char> bytes);

}  // namespace oxbrow::protocol::http
