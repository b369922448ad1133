#pragma once
// The I/O errors HTTP/2 streams report to their readers and writers: the library's own errors,
// a stream the peer reset, a stream that can send no more, and a connection that ended.

#include <cstdint>

#include <boost/system/error_code.hpp>

namespace oxbrow::protocol::http {

// An nghttp2 library error (its negative code); the message is the library's text.
boost::system::error_code h2_library_error(int code);
// The peer reset the stream, or the connection ended it, with an HTTP/2 error code.
boost::system::error_code h2_stream_reset(uint32_t error_code);
// "h2 stream closed": the stream can no longer send.
boost::system::error_code h2_stream_closed();
// "connection closed": the HTTP/2 connection under the stream has ended.
boost::system::error_code h2_connection_closed();
// The connection ended with a GOAWAY that carried an HTTP/2 error code: the peer's ("connection
// error received: ...") or ours ("connection error detected: ...").
boost::system::error_code h2_connection_error(uint32_t error_code, bool received);

}  // namespace oxbrow::protocol::http
