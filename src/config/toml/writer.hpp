#pragma once
// Primitives for writing TOML text: each returns a fragment that the parser reads back as the
// same key or value.

#include <cstdint>
#include <string>
#include <string_view>

namespace oxbrow::config::toml {

// A basic string in double quotes: `"` and `\` escaped, the control characters with a short
// form as \b \t \n \f \r, every other control character as \uXXXX; the rest is kept as is.
std::string quote_string(std::string_view s);

// The string in the form that needs the fewest escapes: a basic string for plain text, a
// literal string for text with backslashes or double quotes, the multi-line forms for text
// with line feeds; escaping only when a control character (other than tab and line feed) or
// the quotes leave no other choice.
std::string write_string(std::string_view s);

// A bare key when the key is non-empty and made of A-Z a-z 0-9 _ -, else a quoted key.
std::string write_key(std::string_view key);

std::string write_integer(std::int64_t i);

// The shortest text that reads back as the same double, with ".0" added when it would
// otherwise read as an integer; inf, -inf, nan and -nan for the special values.
std::string write_float(double d);

std::string write_boolean(bool b);

}  // namespace oxbrow::config::toml
