#pragma once
// Recognising an HTTP request line by its method token, before the bytes are handed back.

#include <cstdint>
#include <span>
#include <string>

namespace oxbrow::protocol::http {

enum class HttpPrefix : uint8_t { Http, NeedMore, NotHttp };

// Http: 1 to 16 ASCII letters or '-' followed by a space. NeedMore: up to 16 such bytes and no
// space yet (also no bytes at all). NotHttp: anything else.
HttpPrefix classify_http_prefix(std::span<const uint8_t> bytes) noexcept;

// The first sniffed bytes (at most 16) as the trace event shows them: a bracketed list of
// decimal byte values, with any user information of the request target masked.
std::string describe_http_prefix(std::span<const uint8_t> sniffed);

}  // namespace oxbrow::protocol::http
