/*
 * Cuts proxy URI text into chain parts, credentials and endpoints by tracking bracket depth and
 * looking for separators. The scanners share no state and differ in how they treat unbalanced
 * brackets: split_hops reports them, split_once_outside_brackets ignores a stray closer, and
 * last_at_outside_closed_brackets lets an unclosed '[' hide nothing. Returned views point into the
 * caller's text, which must outlive them, while endpoints and credentials are copied into strings
 * of their own. Failures come back as SyntaxError values, and parse_hop_endpoint in uri.cpp
 * classifies some of them by their wording.
 */
#include "uri/syntax.hpp"

#include <ostream>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/host_port.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::uri {
namespace {

SyntaxError syntax_error(std::string message, std::optional<std::size_t> position = std::nullopt) {
  return SyntaxError{position, std::move(message)};
}

// Stops at zero, because an unsigned depth would wrap on a stray closer and hide every later
// separator.
void step_down(std::size_t& depth) {
  if (depth > 0) --depth;
}

}  // namespace

SplitCredentials::~SplitCredentials() {
  // The capacity is wiped instead of the size, so that bytes past the current end of the text are
  // cleared too.
  OPENSSL_cleanse(user.data(), user.capacity());
  OPENSSL_cleanse(password.data(), password.capacity());
}

std::pair<std::string_view, std::optional<std::string_view>> split_once_outside_brackets(std::string_view text,
                                                                                         char separator) {
  std::size_t square = 0;
  std::size_t brace = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // With ':' the text "a[b:c]:d" gives "a[b:c]" and "d". A separator at the very end gives an
    // empty second part, which is not the same as nullopt.
    if (c == separator && square == 0 && brace == 0) return {text.substr(0, i), text.substr(i + 1)};
    switch (c) {
      case '[': ++square; break;
      case ']': step_down(square); break;
      case '{': ++brace; break;
      case '}': step_down(brace); break;
      default: break;
    }
  }
  return {text, std::nullopt};
}

core::Result<std::vector<std::string_view>, SyntaxError> split_hops(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t square = 0;
  std::size_t brace = 0;
  std::size_t start = 0;
  std::size_t p = 0;
  while (p < text.size()) {
    switch (text[p]) {
      case '[':
        ++square;
        break;
      case ']':
        if (square == 0) return core::unexpected(syntax_error("unmatched ']'", p));
        --square;
        break;
      case '{':
        ++brace;
        break;
      case '}':
        if (brace == 0) return core::unexpected(syntax_error("unmatched '}'", p));
        --brace;
        break;
      case '_':
        // "a__b" gives "a" and "b". Two separators in a row, or one at either end, give an empty
        // part; rejecting it is left to the caller.
        if (p + 1 < text.size() && text[p + 1] == '_' && square == 0 && brace == 0) {
          parts.push_back(text.substr(start, p - start));
          start = p + 2;
          p += 2;
          continue;
        }
        break;
      default:
        break;
    }
    ++p;
  }
  // An opener is known to be unmatched only at the end of the text, so these two errors carry no
  // position.
  if (square > 0) return core::unexpected(syntax_error("unmatched '['"));
  if (brace > 0) return core::unexpected(syntax_error("unmatched '{'"));
  parts.push_back(text.substr(start));
  return parts;
}

core::Result<uint16_t, SyntaxError> parse_port(std::string_view text) {
  // parse_hop_endpoint recognises "empty port" and the prefix "invalid port" to choose its error
  // kind, so changing either text changes that kind.
  if (text.empty()) return core::unexpected(syntax_error("empty port"));
  auto port = core::parse_port(text);
  if (!port) return core::unexpected(syntax_error(fmt::format("invalid port '{}': {}", text, port.error())));
  return *port;
}

core::Result<HopEndpoint, SyntaxError> parse_endpoint(std::string_view text) {
  // Empty text is a success here, with an empty host and no port; callers that need a host must
  // check for it.
  if (text.empty()) return HopEndpoint{};
  const auto split = core::split_host_port(text);
  switch (split.fault) {
    case core::HostPortFault::UnclosedBracket:
      return core::unexpected(syntax_error("unterminated IPv6 bracket"));
    case core::HostPortFault::NoColonAfterBracket:
      return core::unexpected(syntax_error("expected ':' after IPv6 bracket"));
    case core::HostPortFault::ColonInHost:
      return core::unexpected(syntax_error(fmt::format(
          "endpoint '{}' contains multiple ':' separators; use [ipv6]:port form for IPv6 literals", text)));
    case core::HostPortFault::None:
      break;
  }
  if (!split.port) {
    // A bare host may go without a port, but a bracketed one may not: "h" is accepted and "[::1]"
    // is an error.
    if (split.bracketed) return core::unexpected(syntax_error("expected ':' after IPv6 bracket"));
    return HopEndpoint{std::string(split.host), std::nullopt, false};
  }
  auto port = parse_port(*split.port);
  if (!port) return core::unexpected(std::move(port).error());
  return HopEndpoint{std::string(split.host), *port, split.bracketed};
}

SplitCredentials split_credentials(std::string_view userinfo) {
  SplitCredentials out;
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    out.password = std::string(userinfo);
    return out;
  }
  out.user = std::string(userinfo.substr(0, colon));
  out.password = std::string(userinfo.substr(colon + 1));
  out.had_colon = true;
  return out;
}

std::optional<std::size_t> last_at_outside_closed_brackets(std::string_view text) {
  std::vector<bool> closed;          // per '[' in order of appearance
  std::vector<std::size_t> open;     // indices into `closed` of the brackets still open
  std::vector<std::pair<std::size_t, std::optional<std::size_t>>> ats;  // '@' and its innermost '['
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '[':
        open.push_back(closed.size());
        closed.push_back(false);
        break;
      case ']':
        if (!open.empty()) {
          closed[open.back()] = true;
          open.pop_back();
        }
        break;
      case '@':
        ats.emplace_back(i, open.empty() ? std::nullopt : std::optional<std::size_t>(open.back()));
        break;
      default:
        break;
    }
  }
  for (auto it = ats.rbegin(); it != ats.rend(); ++it) {
    // Checking the innermost '[' is enough: a ']' closes the innermost first, so while that one is
    // open the outer ones are too. "a[b@c]@d" gives 6, as the '@' at 3 is enclosed; "p[w@h" gives
    // 3, as its '[' never closes.
    if (!it->second || !closed[*it->second]) return it->first;
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, const SyntaxError& e) { return os << e.message; }

}  // namespace oxbrow::uri
