#pragma once
// The complete responses the admin server sends: a status, one content type and a body held in
// memory. The server adds the length and date headers when it writes them.

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "config/compiled.hpp"

namespace oxbrow::admin {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// No byte is a control character other than tab: 0x00-0x08, 0x0A-0x1F and 0x7F are refused.
bool is_valid_header_value(std::string_view text) noexcept;

Response text_response(http::status status, std::string_view text);
// `content_type` when it is a valid header value, else "application/octet-stream".
Response admin_response(http::status status, std::string_view content_type, std::string body);
Response not_found_response();
Response static_content_response(const config::StaticContentSpec& route);
// A JSON object whose one member "error" holds `message`.
Response json_error_response(http::status status, std::string_view message);

}  // namespace oxbrow::admin
