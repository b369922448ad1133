#pragma once
// The reading error of a configuration document: what went wrong, where in the text, and under
// which keys. Its display is the exact text users see (behind a caller's prefix).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/toml/document.hpp"

namespace oxbrow::config {

struct TomlReadError {
  TomlReadError() = default;
  TomlReadError(std::string message, std::optional<toml::Span> span = {},
                std::vector<std::string> key_path = {}, std::optional<std::string> document = {})
      : message(std::move(message)),
        span(span),
        key_path(std::move(key_path)),
        document(std::move(document)) {}

  std::string message;
  std::optional<toml::Span> span;
  // From the root key down to the key whose value failed; list elements add nothing.
  std::vector<std::string> key_path;
  // A copy of the whole document text, attached by the loader so the display can quote it.
  std::optional<std::string> document;
  // Where the document holds secret values (a string's quotes included); the quoted source
  // line shows them masked even where the text alone does not tell.
  std::vector<toml::Span> secret_spans;

  // Positions are added as the error travels outward; the innermost one wins.
  void set_span_if_none(const std::optional<toml::Span>& s) {
    if (!span) span = s;
  }
  void prepend_key(std::string_view key) { key_path.insert(key_path.begin(), std::string(key)); }

  // With a position and the document: the five-line form (position, bar, source line with
  // secrets masked, carets, message); otherwise the message and, when known, "in `a.b`".
  // Always ends with a line feed.
  std::string display() const;
};

// The source line as displayed: the values of the keys whose names look like a secret's
// (holding "pass", "pwd", "secret", "token", "credential" or "key" in any case, '-' and '_'
// ignored, or a misspelt "password") in whatever form (a string's characters inside its quotes;
// a bare word, array or inline table whole; every value of a table such a key names), the value
// of a table that holds a secret (`auth`, `basic_auth`, `trojan`, `shadowsocks`,
// `reverse_servers`, `reverse_clients`) when it is not written as a table, and the user
// information of URIs, have each character replaced by '*'.
std::string mask_secrets_in_line(std::string_view line);

// The spans of the values that keys named like secrets hold anywhere in the document.
std::vector<toml::Span> secret_value_spans(const toml::Document& document);

// The same masking of URI user information alone, for texts that messages quote.
std::string mask_uri_credentials(std::string_view text);

}  // namespace oxbrow::config
