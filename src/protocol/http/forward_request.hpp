#pragma once
// The head of one forward-proxy request (absolute-form target), read from the client.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/target_addr.hpp"
#include "core/buffered_reader.hpp"
#include "protocol/http/error.hpp"
#include "protocol/http/message.hpp"

namespace oxbrow::protocol::http {

inline constexpr std::size_t kMaxHeadBytes = 32768;
// Lines after the request line that may precede the blank line.
inline constexpr std::size_t kMaxForwardHeaderLines = 128;

struct ForwardRequest {
  std::string method;
  // Origin form sent upstream: path and query.
  std::string path;
  // "HTTP/1.0" or "HTTP/1.1".
  std::string version;
  core::TargetAddr target;
  // As received, without Proxy-Authorization.
  HeaderList headers;
  std::optional<uint64_t> content_length;
  bool has_body = false;
  bool chunked = false;
  bool connection_close = false;
};

// Reads one head, consuming nothing past its blank line; the body stays in the reader.
boost::asio::awaitable<core::Result<ForwardRequest, HttpError>> read_forward_request(core::BufferedReader& reader);

// Parses a complete head, request line through the blank line.
core::Result<ForwardRequest, HttpError> parse_forward_head(std::string_view head);

bool requests_connection_close(const HeaderList& headers);

}  // namespace oxbrow::protocol::http
