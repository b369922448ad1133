#pragma once
// The transfers of one forwarded request once its head is upstream: the request body, the
// response heads and the response body. Bodies are relayed in their wire form (chunk-size
// lines, chunk data and trailers byte for byte); the framing is read only to find the end of
// the message and to enforce the limits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/stream.hpp"
#include "core/buffered_reader.hpp"
#include "protocol/http/error.hpp"
#include "protocol/http/forward_request.hpp"
#include "protocol/http/message.hpp"

namespace oxbrow::protocol::http {

struct BodyLimits {
  // Lines are counted with their CR LF.
  std::size_t max_chunk_line = 1024;
  uint64_t max_chunk_size = 67108864;
  // The decoded body: the content length, or the sum of the chunk sizes.
  uint64_t max_body_size = 67108864;
  std::size_t max_trailer_line = 8192;
  // The final empty line included.
  std::size_t max_trailers_size = 32768;
};

inline constexpr std::size_t kBodyCopyBuffer = 8192;
inline constexpr std::size_t kMaxResponseChunkLine = 1024;
inline constexpr uint64_t kMaxResponseChunk = 67108864;
inline constexpr std::size_t kMaxResponseTrailerLine = 8192;
inline constexpr std::size_t kMaxResponseTrailers = 65536;
// The status line, 128 header lines and the blank line.
inline constexpr std::size_t kMaxResponseHeadLines = 130;
inline constexpr std::size_t kMaxResponseHeaders = 128;
// Informational responses passed on for one request before the final one.
inline constexpr std::size_t kMaxInformationalResponses = 8;

struct ForwardResponse {
  // The first token of the status line, not validated.
  std::string version;
  uint16_t status = 0;
  std::string reason;
  HeaderList headers;
  // Absent when the response is chunked.
  std::optional<uint64_t> content_length;
  bool chunked = false;
  // Set by the last Connection header.
  bool connection_close = false;
};

struct ResponseBodyRelay {
  uint64_t written = 0;
  // The upstream ended inside a chunk; what it sent was passed on.
  bool ended_in_chunk = false;
};

// The final response of one request, relayed to the client.
struct RelayedResponse {
  ForwardResponse response;
  // Every byte written to the client: informational heads, the final head and the body.
  uint64_t written = 0;
  // The body had a length, chunked framing or none by rule, and was relayed to its end.
  bool complete = false;
};

bool has_close_token(std::string_view value);

// False for responses that never carry a body (RFC 9112 section 6.3): to HEAD, 1xx, 204, 304.
bool response_has_body(std::string_view request_method, uint16_t status);

// How the body of a message is relayed: NoBody when none is passed on.
BodyFraming::Kind request_body_framing(const ForwardRequest& request);
BodyFraming::Kind response_body_framing(const ForwardResponse& response, std::string_view request_method);

// The headers passed on with a message whose body is relayed as `body`: hop-by-hop headers
// removed, except the headers that frame that body, whatever Connection names. A
// Content-Length beside chunked framing goes.
HeaderList forwarded_headers(const HeaderList& headers, BodyFraming::Kind body);

// The request head sent upstream: origin form, forwarded headers, "Connection: close".
std::string encode_forward_request_head(const ForwardRequest& request);

// The response head sent to the client, with "Connection: close" when `close` is set.
core::Result<std::string, HttpError> encode_forward_response_head(const ForwardResponse& response,
                                                                  BodyFraming::Kind body, bool close);

// Completes with the number of bytes written upstream, framing included.
boost::asio::awaitable<core::Result<uint64_t, HttpError>> relay_request_body(core::BufferedReader& client,
                                                                             core::BoxedStream& upstream,
                                                                             const ForwardRequest& request,
                                                                             BodyLimits limits = {});

boost::asio::awaitable<core::Result<ForwardResponse, HttpError>> read_forward_response(core::BufferedReader& upstream);

// The body as the response's headers frame it; nothing for a response that has no body by rule.
boost::asio::awaitable<core::Result<ResponseBodyRelay, HttpError>> relay_response_body(
    core::BufferedReader& upstream, core::BoxedStream& client,
    const ForwardResponse& response, std::string request_method);

// Passes on up to kMaxInformationalResponses informational heads, then the final head (always
// with "Connection: close") and its body. A 101 fails with UpgradeUnsupported before
// anything of it is written.
boost::asio::awaitable<core::Result<RelayedResponse, HttpError>> relay_response(core::BufferedReader& upstream,
                                                                               core::BoxedStream& client,
                                                                               std::string request_method);

}  // namespace oxbrow::protocol::http
