#pragma once
// The complete responses the admin server sends: a status, one content type and a body held in
// memory. The server adds the length and date headers when it writes them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include "config/compiled.hpp"

namespace oxbrow::admin {

namespace http = boost::beast::http;

// A body an answer sends without a copy of its own: a static route's body is held once per
// configuration and shared by every answer that sends it, however long its client takes.
struct SharedBody {
  using value_type = std::shared_ptr<const std::string>;

  static std::uint64_t size(const value_type& body) noexcept { return body ? body->size() : 0; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(boost::system::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      ec = {};
      return std::make_pair(const_buffers_type(body_ ? body_->data() : nullptr, size(body_)), false);
    }

   private:
    const value_type& body_;
  };
};

using Request = http::request<http::string_body>;
using Response = http::response<SharedBody>;

// No byte is a control character other than tab: 0x00-0x08, 0x0A-0x1F and 0x7F are refused.
bool is_valid_header_value(std::string_view text) noexcept;

Response text_response(http::status status, std::string_view text);
// `content_type` when it is a valid header value, else "application/octet-stream".
Response admin_response(http::status status, std::string_view content_type, std::string body);
Response not_found_response();
// The body is shared with `route`.
Response static_content_response(std::shared_ptr<const config::StaticContentSpec> route);
// A JSON object whose one member "error" holds `message`.
Response json_error_response(http::status status, std::string_view message);

}  // namespace oxbrow::admin
