#pragma once
// HTTP/1.1 message rules shared by the forward proxy and the CONNECT client: pure operations
// over text that has already been read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/target_addr.hpp"
#include "protocol/http/error.hpp"

namespace oxbrow::protocol::http {

// Names in the case they were received; order is kept everywhere.
using Header = std::pair<std::string, std::string>;
using HeaderList = std::vector<Header>;

class BodyFraming {
 public:
  enum class Kind { NoBody, ContentLength, Chunked };
  static BodyFraming no_body() { return BodyFraming(Kind::NoBody, 0); }
  static BodyFraming content_length(uint64_t n) { return BodyFraming(Kind::ContentLength, n); }
  static BodyFraming chunked() { return BodyFraming(Kind::Chunked, 0); }
  Kind kind() const noexcept { return kind_; }
  uint64_t length() const noexcept { return length_; }
  bool operator==(const BodyFraming&) const = default;

 private:
  BodyFraming(Kind k, uint64_t n) : kind_(k), length_(n) {}
  Kind kind_;
  uint64_t length_;
};

struct ResponseHead {
  uint16_t status = 0;
  std::string reason;
  HeaderList headers;
};

struct AbsoluteTarget {
  core::TargetAddr target;
  // Origin form: path and query, "/" when the URI has no path.
  std::string path;
};

// Name and value trimmed; nothing without ':', with an empty name, or with NUL/CR/LF inside.
std::optional<Header> split_header_line(std::string_view line);

core::Result<BodyFraming, HttpError> body_framing_from_headers(const HeaderList& headers);

// The line may still carry its CR LF; chunk extensions are ignored.
core::Result<uint64_t, HttpError> parse_chunk_size(std::string_view line);

bool has_expectation(const HeaderList& headers);

HeaderList filter_hop_by_hop_headers(const HeaderList& headers);

// Always ends with "Connection: close".
std::string encode_upstream_request_head(std::string_view method, std::string_view target,
                                         std::string_view version, const HeaderList& headers);

core::Result<std::string, HttpError> encode_response_head(const ResponseHead& response, bool close);

core::Result<AbsoluteTarget, HttpError> parse_absolute_uri(std::string_view uri);

core::Result<uint16_t, HttpError> read_connect_status_line(std::string_view response, std::size_t max_line);

}  // namespace oxbrow::protocol::http
