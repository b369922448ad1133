/*
 * Every response is put together in with_body; the builders differ in who owns the body. Text and
 * JSON errors move their string into a new shared owner, while static content points into the
 * route that already holds it.
 */
#include "admin/response.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace oxbrow::admin {

bool is_valid_header_value(std::string_view text) noexcept {
  return std::none_of(text.begin(), text.end(), [](char ch) {
    // Bytes from 0x80 up pass; as signed chars they would be negative and count as control
    // characters.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

namespace {

Response with_body(http::status status, std::string_view content_type, SharedBody::value_type body) {
  // 11 is Beast's notation for HTTP/1.1.
  Response response(status, 11);
  response.set(http::field::content_type,
               is_valid_header_value(content_type) ? content_type : std::string_view("application/octet-stream"));
  response.body() = std::move(body);
  return response;
}

}  // namespace

Response admin_response(http::status status, std::string_view content_type, std::string body) {
  return with_body(status, content_type, std::make_shared<const std::string>(std::move(body)));
}

Response text_response(http::status status, std::string_view text) {
  return admin_response(status, "text/plain", std::string(text));
}

Response not_found_response() { return text_response(http::status::not_found, "not found"); }

Response static_content_response(std::shared_ptr<const config::StaticContentSpec> route) {
  // Both are taken before `route` is moved from. The body pointer then shares ownership of the
  // whole spec, which keeps the string alive until the response is gone.
  const std::string* body = &route->body;
  const std::string_view content_type = route->content_type;
  return with_body(http::status::ok, content_type, SharedBody::value_type(std::move(route), body));
}

Response json_error_response(http::status status, std::string_view message) {
  // With the replace handler, invalid UTF-8 in `message` becomes U+FFFD; the default handler would
  // throw.
  return admin_response(status, "application/json", nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace oxbrow::admin
