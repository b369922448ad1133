#pragma once
// Lines ending in CR LF read from a message body's framing (chunk-size and trailer lines).

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/buffered_reader.hpp"
#include "protocol/http/error.hpp"

namespace oxbrow::protocol::http {

// A line of at most `max` bytes, CR LF included, holding no other CR or LF; errors are
// MalformedRequest.
boost::asio::awaitable<core::Result<std::string, HttpError>> read_client_line(core::BufferedReader& client,
    std::size_t max);
// The same on an upstream, appending to `line`; errors are MalformedResponse.
boost::asio::awaitable<core::Result<void, HttpError>> read_upstream_line(core::BufferedReader& upstream,
    std::string& line,
                                                                         std::size_t max);

}  // namespace oxbrow::protocol::http
