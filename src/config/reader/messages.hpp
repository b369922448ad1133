#pragma once
// The six message forms of the readers and the way a value met is described in them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/reader/toml_read_error.hpp"
#include "config/toml/document.hpp"

namespace oxbrow::config::reader {

// Masked: the value of a key named like a secret, shown as "****" whatever it is.
enum class Shown : std::uint8_t { Clear, Masked };

// `string "a\"b"`, `integer `5``, `floating point `1.0``, `boolean `true``, "sequence" for
// arrays, "map" for tables and date-times (a date-time reaches readers as a one-key table).
std::string describe_value(const toml::Value& value, Shown shown = Shown::Clear);
// The double-quoted, escaped form of a text as it appears after "string ".
std::string quote_text(std::string_view text);
// Shortest digits that read back to the same value, plain notation, ".0" when no point.
std::string format_float(double value);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string key_list(std::span<const std::string_view> names);

TomlReadError invalid_type(const toml::Value& given, std::string_view expected, Shown shown = Shown::Clear);
TomlReadError invalid_integer_value(std::int64_t given, std::string_view expected);
TomlReadError invalid_length(std::size_t count, std::string_view expected);
TomlReadError unknown_field(std::string_view key, std::string_view expected_keys);
TomlReadError missing_field(std::string_view key);
TomlReadError duplicate_field(std::string_view key);

// The key under which the TOML layer offers a date-time to a record reader.
inline constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

}  // namespace oxbrow::config::reader
