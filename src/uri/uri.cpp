/*
 * Parses proxy chain URIs into hops and hides the credentials of URIs that are to be shown.
 * parse_chain cuts the text with split_hops and hands each part to parse_hop, which runs
 * parse_hop_text and puts the hop index into syntax errors. parse_hop_text peels one hop in a
 * fixed order: local bind, scheme, fragment, credentials, plugins, query, endpoint; each step sees
 * only what the earlier ones left, so the order decides which part owns a separator. The first
 * failure ends the parse and no partial chain is returned. redact_uri stands apart and works on
 * text that need not parse.
 */
#include "uri/uri.hpp"

#include <array>
#include <ostream>
#include <vector>

#include <openssl/crypto.h>

#include "core/encoding.hpp"

namespace oxbrow::uri {
namespace {

constexpr std::string_view kSchemeSeparator = "://";

struct Keyword {
  std::string_view word;
  ProtocolKind kind;
};

// Several words share a kind, so the kind alone cannot tell ws from wss; "tls" is absent because
// it is a flag on the hop. The array size must match the list: a larger one would leave entries
// with an empty word, which an empty keyword would match.
constexpr std::array<Keyword, 18> kKeywords = {{
    {"http", ProtocolKind::Http},
    {"httponly", ProtocolKind::HttpOnly},
    {"socks4", ProtocolKind::Socks4},
    {"socks4a", ProtocolKind::Socks4},
    {"socks5", ProtocolKind::Socks5},
    {"ss", ProtocolKind::Shadowsocks},
    {"shadowsocks", ProtocolKind::Shadowsocks},
    {"ssr", ProtocolKind::ShadowsocksR},
    {"trojan", ProtocolKind::Trojan},
    {"h2", ProtocolKind::Http2},
    {"h3", ProtocolKind::Http3},
    {"quic", ProtocolKind::Quic},
    {"ws", ProtocolKind::WebSocket},
    {"wss", ProtocolKind::WebSocket},
    {"raw", ProtocolKind::Raw},
    {"tunnel", ProtocolKind::Raw},
    {"ssh", ProtocolKind::Ssh},
    {"unix", ProtocolKind::Unix},
}};

core::Unexpected<UriError> syntax_failure(std::string message) {
  return core::unexpected(UriError::syntax(SyntaxError{std::nullopt, std::move(message)}));
}

// Wipes a temporary that held a credential in clear.
class WipeOnExit {
 public:
  // Holds a reference, so it must be declared after the string it wipes: locals are destroyed in
  // reverse order, and the wipe then runs while the buffer still exists.
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { OPENSSL_cleanse(text_.data(), text_.capacity()); }

 private:
  std::string& text_;
};

// The last '@' at square-bracket depth 0 (a ']' never takes the depth below 0).
std::optional<std::size_t> last_at_outside_brackets(std::string_view text) {
  std::optional<std::size_t> found;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '[': ++depth; break;
      case ']': if (depth > 0) --depth; break;
      case '@': if (depth == 0) found = i; break;
      default: break;
    }
  }
  return found;
}

// Does the text before a candidate local-bind '@' still read as a hop endpoint?
bool authority_names_endpoint(std::string_view authority) {
  std::string_view candidate = authority;
  // Drops credentials and query before the endpoint test: "u:p@h:1?insecure" is tested as "h:1".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) candidate = authority.substr(at + 1);
  candidate = candidate.substr(0, candidate.find('?'));
  return parse_hop_endpoint(candidate).has_value();
}

bool is_local_bind_text(std::string_view tail) {
  // A '/' or '?' means that the tail still holds plugins or a query, so its '@' was the one that
  // ends the credentials.
  return !tail.empty() && tail.find_first_of("/?") == std::string_view::npos &&
         core::parse_local_bind_address(tail).has_value();
}

bool only(const std::vector<ProtocolKind>& protocols, ProtocolKind kind) {
  return protocols.size() == 1 && protocols.front() == kind;
}

bool names(const std::vector<ProtocolKind>& protocols, ProtocolKind kind) {
  for (ProtocolKind p : protocols) {
    if (p == kind) return true;
  }
  return false;
}

// Visits empty pieces too: "a,,b" gives three pieces and empty text gives one empty piece, so
// visitors must cope with them. A visitor cannot stop the loop.
template <class F>
void for_each_piece(std::string_view text, char separator, F&& visit) {
  std::size_t start = 0;
  while (true) {
    const auto cut = text.find(separator, start);
    visit(text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) return;
    start = cut + 1;
  }
}

core::Result<std::monostate, UriError> read_scheme(std::string_view scheme, Hop& hop) {
  std::optional<UriError> failure;
  for_each_piece(scheme, '+', [&](std::string_view piece) {
    // The loop runs on after a failure, so this keeps the first bad keyword as the one reported.
    if (failure) return;
    if (piece == "tls") {
      hop.tls = true;
    } else if (piece == "wss") {
      // Whoever writes wss asks for TLS: the hop is ws over TLS, never ws in clear text.
      hop.tls = true;
      hop.protocols.push_back(ProtocolKind::WebSocket);
    } else if (const auto kind = protocol_from_keyword(piece)) {
      hop.protocols.push_back(*kind);
    } else {
      failure = UriError::unsupported_protocol(std::string(piece));
    }
  });
  if (failure) return core::unexpected(std::move(*failure));
  // Reached by "tls" alone, which sets the flag but names no protocol.
  if (hop.protocols.empty()) return syntax_failure("no protocol specified");
  return std::monostate{};
}

core::Result<std::monostate, UriError> read_credentials(std::string_view userinfo, Hop& hop) {
  // Split before decoding, so an encoded colon stays inside its part: "a%3Ab:c" gives user "a:b"
  // and password "c".
  const SplitCredentials split = split_credentials(userinfo);
  if (split.had_colon) {
    auto username = percent_decode_credential(split.user);
    if (!username) return core::unexpected(std::move(username).error());
    auto password = percent_decode_credential(split.password);
    if (!password) return core::unexpected(std::move(password).error());
    // Either side may be empty, but not both.
    if (username->empty() && password->empty()) return syntax_failure("empty credentials");
    hop.credentials = HopCredentials{std::move(*username), std::move(*password)};
    return std::monostate{};
  }
  // Trojan authenticates with a password alone.
  if (names(hop.protocols, ProtocolKind::Trojan) && !userinfo.empty()) {
    auto password = percent_decode_credential(userinfo);
    if (!password) return core::unexpected(std::move(password).error());
    hop.credentials = HopCredentials{core::SecretString(), std::move(*password)};
    return std::monostate{};
  }
  return syntax_failure("missing ':' in credentials");
}

void read_query(std::string_view query, Hop& hop) {
  for_each_piece(query, '&', [&](std::string_view parameter) {
    // Only these two spellings set the flag; other parameters and values are passed over without
    // an error.
    if (parameter == "insecure" || parameter == "insecure=true") hop.insecure = true;
    const auto eq = parameter.find('=');
    // The first rule with a value wins: "rule=&rule=a&rule=b" gives "a".
    if (!hop.rule && eq != std::string_view::npos && parameter.substr(0, eq) == "rule" && eq + 1 < parameter.size()) {
      hop.rule = std::string(parameter.substr(eq + 1));
    }
  });
}

core::Result<Hop, UriError> parse_hop_text(std::string_view text) {
  Hop hop;

  // The local bind is cut first, from the very end, so that its '@' is not taken for the end
  // of the credentials.
  if (const auto sep = text.find(kSchemeSeparator); sep != std::string_view::npos && sep + kSchemeSeparator.size() < text.size()) {
    const std::string_view after = text.substr(sep + kSchemeSeparator.size());
    if (const auto at = last_at_outside_brackets(after)) {
      const std::string_view tail = after.substr(*at + 1);
      // Both sides must fit. In "u:80@h:1080" the left side alone reads as an endpoint, so the
      // tail must also parse as a bind address before this '@' is taken for the local bind.
      if (authority_names_endpoint(after.substr(0, *at)) && is_local_bind_text(tail)) {
        hop.local_bind = std::string(tail);
        // Cuts the bind off the text, so that the credential search below finds the '@' before the
        // host.
        text = text.substr(0, sep + kSchemeSeparator.size() + *at);
      }
    }
  }

  const auto sep = text.find(kSchemeSeparator);
  if (sep == std::string_view::npos) return syntax_failure("missing scheme (expected protocol://)");
  if (sep == 0) return syntax_failure("empty protocol list");
  if (auto scheme = read_scheme(text.substr(0, sep), hop); !scheme) return core::unexpected(std::move(scheme).error());

  std::string_view rest = text.substr(sep + kSchemeSeparator.size());
  // Cut before the credentials are looked for, so a '#' inside a password has to be written as
  // %23.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    hop.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (rest.empty()) return core::unexpected(UriError::missing_host());

  // The whole rest is the socket path, so '@', '/' and '?' in it are not separators. Returning
  // here also skips the check that rejects port 0.
  if (only(hop.protocols, ProtocolKind::Unix)) {
    hop.endpoint = HopAddress{std::string(rest), 0};
    return hop;
  }

  std::string_view host_part = rest;
  // The last '@' ends the credentials, so a password may hold a raw '@': "u:p@q@h:1" has the
  // password "p@q".
  if (const auto at = last_at_outside_brackets(rest)) {
    if (auto creds = read_credentials(rest.substr(0, *at), hop); !creds) return core::unexpected(std::move(creds).error());
    host_part = rest.substr(*at + 1);
  }

  // The query stands before the slash: "h:1?insecure/a,,b" gives plugins "a" and "b", then query
  // "insecure" and endpoint "h:1". A '?' after the slash belongs to a plugin.
  if (const auto slash = host_part.find('/'); slash != std::string_view::npos) {
    for_each_piece(host_part.substr(slash + 1), ',', [&](std::string_view item) {
      if (!item.empty()) hop.plugins.emplace_back(item);
    });
    host_part = host_part.substr(0, slash);
  }
  std::string_view query;
  std::string_view endpoint_text = host_part;
  if (const auto question = host_part.find('?'); question != std::string_view::npos) {
    query = host_part.substr(question + 1);
    endpoint_text = host_part.substr(0, question);
  }

  // Only a plain host without a colon gets port 22. A leading '[' goes to the normal parser, which
  // demands a port after the bracket.
  const bool ssh_default_port = only(hop.protocols, ProtocolKind::Ssh) &&
                                (endpoint_text.empty() || endpoint_text.front() != '[') &&
                                endpoint_text.find(':') == std::string_view::npos;
  if (ssh_default_port) {
    hop.endpoint = HopAddress{std::string(endpoint_text), 22};
  } else {
    auto endpoint = parse_hop_endpoint(endpoint_text);
    if (!endpoint) return core::unexpected(std::move(endpoint).error());
    hop.endpoint = std::move(*endpoint);
  }
  // Needed for the ssh branch too, which takes an empty text as the host without complaint.
  if (hop.endpoint.host.empty()) return core::unexpected(UriError::empty_host());

  read_query(query, hop);

  if (hop.endpoint.port == 0) return core::unexpected(UriError::invalid_port("port cannot be 0"));
  return hop;
}

}  // namespace

std::string UriError::to_string() const {
  switch (kind_) {
    case Kind::Syntax: return "invalid URI format: " + detail_.message;
    case Kind::UnsupportedProtocol: return "unsupported protocol: " + detail_.message;
    case Kind::MissingHost: return "missing host";
    case Kind::InvalidPort: return "invalid port: " + detail_.message;
    case Kind::EmptyHost: return "empty host not allowed";
    // Leaves the switch for the return below it, so the function has a return value on every path.
    case Kind::DuplicateHopSeparator: break;
  }
  return "duplicate hop separator";
}

std::optional<ProtocolKind> protocol_from_keyword(std::string_view keyword) noexcept {
  for (const auto& k : kKeywords) {
    if (k.word == keyword) return k.kind;
  }
  return std::nullopt;
}

core::Result<HopAddress, UriError> parse_hop_endpoint(std::string_view text) {
  if (text.empty()) return core::unexpected(UriError::missing_host());
  auto endpoint = parse_endpoint(text);
  if (!endpoint) {
    SyntaxError e = std::move(endpoint).error();
    // Port faults are told apart by message text alone, so these strings must stay in step with
    // parse_port in syntax.cpp. Other faults stay syntax errors and keep their position.
    if (e.message == "empty port" || e.message.starts_with("invalid port")) {
      return core::unexpected(UriError::invalid_port(std::move(e.message)));
    }
    return core::unexpected(UriError::syntax(std::move(e)));
  }
  // parse_endpoint accepts a host without a port; a hop must name one.
  if (!endpoint->port) return syntax_failure("missing port");
  return HopAddress{std::move(endpoint->host), *endpoint->port};
}

core::Result<core::SecretString, UriError> percent_decode_credential(std::string_view text) {
  std::string decoded = core::percent_decode(text);
  // The returned SecretString is built before this wipe runs, and the error returns below are
  // covered as well.
  const WipeOnExit wipe(decoded);
  if (!core::is_valid_utf8(decoded)) return syntax_failure("invalid UTF-8 in percent-encoded sequence");
  // An encoded %00 would otherwise put a NUL into the credential, where code that reads it as a C
  // string would stop early.
  if (decoded.find('\0') != std::string::npos) return syntax_failure("NUL byte in percent-decoded credentials");
  return core::SecretString(decoded);
}

core::Result<Hop, UriError> parse_hop(std::string_view text, std::size_t index) {
  auto hop = parse_hop_text(text);
  // Only syntax errors get the "hop N: " prefix, counted from 0; other kinds pass through
  // unchanged.
  if (!hop && hop.error().kind() == UriError::Kind::Syntax) {
    const SyntaxError& inner = hop.error().syntax_error();
    return core::unexpected(UriError::syntax(SyntaxError{inner.position, fmt::format("hop {}: {}", index, inner.message)}));
  }
  return hop;
}

core::Result<ProxyChain, UriError> parse_chain(std::string_view text) {
  if (text.empty()) return syntax_failure("empty URI");

  // Three '_' in a row outside brackets would make split_hops start a hop with '_'.
  std::size_t depth = 0;
  std::size_t underscores = 0;
  for (char c : text) {
    if (c == '_' && depth == 0) {
      // The third '_' of a run fails at once: "a___b" would otherwise split into "a" and "_b". A
      // longer run is stopped at the same point.
      if (underscores == 2) return core::unexpected(UriError::duplicate_hop_separator());
      ++underscores;
      continue;
    }
    underscores = 0;
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
  }

  auto parts = split_hops(text);
  if (!parts) return core::unexpected(UriError::syntax(std::move(parts).error()));
  ProxyChain chain;
  chain.hops.reserve(parts->size());
  for (std::size_t i = 0; i < parts->size(); ++i) {
    auto hop = parse_hop((*parts)[i], i);
    if (!hop) return core::unexpected(std::move(hop).error());
    chain.hops.push_back(std::move(*hop));
  }
  return chain;
}

std::string redact_uri(std::string_view text) {
  std::string_view prefix;
  std::string_view rest = text;
  if (const auto sep = text.find(kSchemeSeparator); sep != std::string_view::npos) {
    prefix = text.substr(0, sep + kSchemeSeparator.size());
    rest = text.substr(sep + kSchemeSeparator.size());
  }
  // Uses the rule that ignores unclosed brackets: with last_at_outside_brackets, "u:p[w@h:1" would
  // show no '@' and the password would be printed.
  const auto at = last_at_outside_closed_brackets(rest);
  if (!at) return std::string(text);
  std::string out;
  // The 5 is the length of "****@", and the last 1 is the '@' that is not copied.
  out.reserve(prefix.size() + 5 + rest.size() - *at - 1);
  out += prefix;
  out += "****@";
  out += rest.substr(*at + 1);
  return out;
}

std::ostream& operator<<(std::ostream& os, const UriError& e) { return os << e.to_string(); }

}  // namespace oxbrow::uri
