/*
 * Parses TOML text, reads the root record from it and completes any error so it can be displayed
 * by itself. Syntax errors and reading errors leave through the same TomlReadError type.
 */
#include "config/reader/read_config.hpp"

#include "config/reader/readers.hpp"

namespace oxbrow::config {

core::Result<ConfigFile, TomlReadError> read_config_document(const toml::Document& document,
                                                             std::string_view text) {
  auto result = read_config_root(document.table());
  if (result) return std::move(*result);
  TomlReadError error = std::move(result).error();
  // Gives the whole document as position only when the reader set none, so a more precise one
  // survives.
  error.set_span_if_none(document.root.span());
  error.document = std::string(text);
  // Needs the parsed tree, which is why the syntax error path below sets no secret spans.
  error.secret_spans = secret_value_spans(document);
  return core::unexpected(std::move(error));
}

core::Result<ConfigFile, TomlReadError> read_config_file(std::string_view text) {
  auto parsed = toml::parse(text);
  if (!parsed) {
    toml::ParseError& e = parsed.error();
    return core::unexpected(TomlReadError{std::move(e.message), e.span, {}, std::string(text)});
  }
  return read_config_document(*parsed, text);
}

}  // namespace oxbrow::config
