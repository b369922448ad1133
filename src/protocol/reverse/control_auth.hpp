#pragma once
// The credential exchange of a control connection: an optional "user:password\n" line from the
// client, answered by one byte, 0x01 accepted or 0x00 refused.

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/stream.hpp"
#include "protocol/reverse/error.hpp"

namespace oxbrow::protocol::reverse {

inline constexpr unsigned char kAuthAccepted = 0x01;
inline constexpr unsigned char kAuthRejected = 0x00;
// The most the server takes from a control connection for its credential line.
inline constexpr std::size_t kMaxAuthLine = 4096;

boost::asio::awaitable<core::Result<void, ReverseError>> write_auth_ack(core::BoxedStream& stream);

// Splits at the first colon; without one the whole text is the user.
std::pair<std::string_view, std::string_view> split_auth_payload(std::string_view payload) noexcept;
// "" stays "", "user:pass" becomes "user:****", a text without a colon "****".
std::string redact_auth_payload(std::string_view payload);

// The server side: reads the line, answers it and gives the received payload.
boost::asio::awaitable<core::Result<std::string, ReverseError>> verify_control_auth(core::BoxedStream& stream,
                                                                                   std::string_view user,
                                                                                   std::string_view password);

}  // namespace oxbrow::protocol::reverse
