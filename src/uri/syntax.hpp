#pragma once
// The lowest layer of proxy URI handling: brackets, braces and separators, nothing about
// protocols. Pure functions over borrowed text; they never trim, fold case or decode.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hop.hpp"
#include "core/result.hpp"

namespace oxbrow::uri {

struct SyntaxError {
  // Set only for the unmatched closing bracket or brace errors of split_hops.
  std::optional<std::size_t> position;
  std::string message;
  bool operator==(const SyntaxError&) const = default;
};

struct HopEndpoint {
  // Host name, IPv4 text or the text between square brackets; may be empty.
  std::string host;
  std::optional<uint16_t> port;
  bool bracketed = false;
  bool operator==(const HopEndpoint&) const = default;
};

// The two texts are wiped when released: they hold credentials in clear.
struct SplitCredentials {
  std::string user;
  std::string password;
  bool had_colon = false;
  ~SplitCredentials();
};

// The text before the first `separator` standing outside square brackets and braces, and
// the text after it when there is one.
std::pair<std::string_view, std::optional<std::string_view>> split_once_outside_brackets(std::string_view text,
                                                                                         char separator);

// Cuts a chain text at "__" outside brackets and braces; the parts are slices of `text`.
core::Result<std::vector<std::string_view>, SyntaxError> split_hops(std::string_view text);

// "host", "host:port" or "[v6]:port".
core::Result<HopEndpoint, SyntaxError> parse_endpoint(std::string_view text);

core::Result<uint16_t, SyntaxError> parse_port(std::string_view text);

// Splits "user:password" at its first ':'; without ':' the whole text is the password.
SplitCredentials split_credentials(std::string_view userinfo);

// The last '@' not enclosed by a '[' that is closed later. Where brackets balance this is the
// last '@' outside square brackets; a '[' that never closes (one in a password) hides
// nothing, so a password cannot escape a split or a redaction by holding one.
std::optional<std::size_t> last_at_outside_closed_brackets(std::string_view text);

using core::bracket_ipv6_host;

std::ostream& operator<<(std::ostream& os, const SyntaxError& e);

}  // namespace oxbrow::uri
