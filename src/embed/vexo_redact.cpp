/*
 * Hides credentials in three kinds of text. A chain text is split into hops, each shown by the
 * parser's redacted display or, if it does not parse, masked by its punctuation. Free text is
 * scanned for "://" and the token after each one is masked. A message about a known chain is
 * instead searched for the chain's actual user names and passwords, which also finds them outside
 * a URI.
 */
#include "embed/vexo_redact.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "core/secret_string.hpp"
#include "uri/syntax.hpp"
#include "vexo/native_chain.hpp"
#include "vexo/uri.hpp"

namespace oxbrow::embed {
namespace {

// Both halves are shown even if the text had only a user name, so the mask does not reveal which
// were present.
constexpr std::string_view kMaskedUserinfo = "****:****@";

// The parts between "__" separators that stand outside brackets and braces; a closing
// character with nothing open is ignored.
std::vector<std::string_view> split_leniently(std::string_view text) {
  // For example, "a__{b__c}__d" gives "a", "{b__c}" and "d".
  std::vector<std::string_view> parts;
  int square = 0, brace = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[') ++square;
    if (c == '{') ++brace;
    if (c == ']' && square > 0) --square;
    if (c == '}' && brace > 0) --brace;
    if (c == '_' && square == 0 && brace == 0 && text.substr(i, 2) == "__") {
      parts.push_back(text.substr(start, i - start));
      start = i + 2;
      // Steps over the second underscore so that it cannot begin another separator: "a___b" gives
      // "a" and "_b".
      ++i;
    }
  }
  // Added even when empty, so there is always one part more than there are separators.
  parts.push_back(text.substr(start));
  return parts;
}

// The text after the last '@' outside square brackets, masked; none without such an '@'.
std::optional<std::string> mask_userinfo(std::string_view text) {
  // Taking the last '@' covers a password that contains one: "u:p@ss@host" becomes
  // "****:****@host".
  const auto at = uri::last_at_outside_closed_brackets(text);
  if (!at) return std::nullopt;
  return std::string(kMaskedUserinfo) + std::string(text.substr(*at + 1));
}

// A hop text the vexo parser refused.
std::string mask_unparsed_hop(std::string_view part) {
  // The fragment is cut off first, so an '@' inside it is not mistaken for the end of the user
  // information.
  const auto hash = part.find('#');
  const std::string_view suffix = hash == std::string_view::npos ? "" : "#****";
  const std::string_view text = part.substr(0, hash);
  // Everything after the scheme is hidden here, not just user information.
  if (text.starts_with("unix://")) return "unix://****" + std::string(suffix);
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    const auto masked = mask_userinfo(text.substr(scheme_end + 3));
    if (!masked) return std::string(text) + std::string(suffix);
    return std::string(text.substr(0, scheme_end + 3)) + *masked + std::string(suffix);
  }
  return mask_userinfo(text).value_or(std::string(text)) + std::string(suffix);
}

// The byte length of the Unicode white-space character at the start of `text`, else 0.
std::size_t white_space_length(std::string_view text) {
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                               "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                               "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  if (text.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos) return 1;
  for (const auto wide : kWide) {
    if (text.starts_with(wide)) return wide.size();
  }
  return 0;
}

// Where the URI token starting at `from` ends.
std::size_t token_end(std::string_view text, std::size_t from) {
  // Square brackets are not stops, so an IPv6 host stays inside its token.
  constexpr std::string_view kStops = "\"'()<>`";
  for (std::size_t i = from; i < text.size(); ++i) {
    if (kStops.find(text[i]) != std::string_view::npos || white_space_length(text.substr(i)) > 0) return i;
  }
  return text.size();
}

// With "u:p@h#tag" the tag is kept and the result is "****:****@h#tag"; with "#a:b" the fragment
// becomes "#****".
std::string redact_token(std::string_view token) {
  const auto hash = token.find('#');
  const auto before = token.substr(0, hash);
  std::string out = mask_userinfo(before).value_or(std::string(before));
  if (hash == std::string_view::npos) return out;
  const auto fragment = token.substr(hash);
  const bool secret = fragment.find_first_of(":@") != std::string_view::npos;
  return out + (secret ? std::string("#****") : std::string(fragment));
}

// The cast is needed because isalnum is undefined for the negative values a plain char can have.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Replaces the occurrences of `secret` that do not run on into a longer word: a one-letter user
// name must not turn every such letter of the message into "****".
void mask_occurrences(std::string& text, std::string_view secret) {
  std::size_t at = text.find(secret);
  while (at != std::string::npos) {
    const std::size_t end = at + secret.size();
    const bool joined = (at > 0 && is_word_char(text[at - 1]) && is_word_char(secret.front())) ||
                        (end < text.size() && is_word_char(text[end]) && is_word_char(secret.back()));
    if (joined) {
      // Moves on by one character, not by the secret's length, so overlapping occurrences are
      // still found.
      at = text.find(secret, at + 1);
      continue;
    }
    text.replace(at, secret.size(), "****");
    // Continues behind the four asterisks; a secret such as "*" would otherwise match its own
    // replacement without end.
    at = text.find(secret, at + 4);
  }
}

}  // namespace

std::string redacted_chain_text(std::string_view text) {
  std::string out;
  bool first = true;
  for (const auto part : split_leniently(text)) {
    // The separator is written before the test for an empty part, so "a____b" keeps both of its
    // separators.
    if (!first) out += "__";
    first = false;
    if (part.empty()) continue;
    auto hop = vexo::parse_vexo_uri(part);
    out += hop ? hop->redacted_display() : mask_unparsed_hop(part);
  }
  return out;
}

std::string redact_uri_credentials(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    out += text.substr(pos, scheme_end + 3 - pos);
    const auto end = token_end(text, scheme_end + 3);
    out += redact_token(text.substr(scheme_end + 3, end - scheme_end - 3));
    // The token has been dealt with as a whole, so a second "://" inside it does not start another
    // one.
    pos = end;
  }
  out += text.substr(pos);
  return out;
}

std::string scrub_chain_credentials(std::string message, const vexo::VexoChain& chain) {
  std::vector<core::SecretString> secrets;
  for (const auto& hop : chain.hops) {
    if (hop.username && !hop.username->empty()) secrets.emplace_back(*hop.username);
    if (hop.password && !hop.password->empty()) secrets.push_back(*hop.password);
  }
  // If "bob" went first, "bob-x" would become "****-x" and the longer secret could no longer be
  // found.
  std::stable_sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    mask_occurrences(message, secret.expose());
    // A message may quote the chain's URI, where "p@ss" appears as "p%40ss", so that form is
    // searched for too when it differs.
    const core::SecretString encoded(vexo::percent_encode_userinfo(secret.expose()));
    if (encoded.expose() != secret.expose()) mask_occurrences(message, encoded.expose());
  }
  return message;
}

}  // namespace oxbrow::embed
