#include "config/reader/engine.hpp"

#include <limits>

namespace oxbrow::config::reader {
namespace {

template <class T>
ReadResult<T> read_unsigned(const toml::Value& value, std::string_view expected) {
  if (value.kind() != toml::Kind::integer) return core::unexpected(invalid_type(value, expected));
  const std::int64_t i = value.as_integer();
  if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
    return core::unexpected(invalid_integer_value(i, expected));
  }
  return static_cast<T>(i);
}

}  // namespace

ReadResult<std::string> read_text(const toml::Value& value) {
  if (value.kind() != toml::Kind::string) return core::unexpected(invalid_type(value, "a string"));
  return value.as_string();
}

ReadResult<core::SecretString> read_secret(const toml::Value& value) {
  if (value.kind() != toml::Kind::string) return core::unexpected(invalid_type(value, "a string", Shown::Masked));
  return core::SecretString(value.as_string());
}

ReadResult<bool> read_boolean(const toml::Value& value) {
  if (value.kind() != toml::Kind::boolean) return core::unexpected(invalid_type(value, "a boolean"));
  return value.as_boolean();
}

ReadResult<std::uint16_t> read_u16(const toml::Value& value) {
  return read_unsigned<std::uint16_t>(value, "u16");
}

ReadResult<std::uint32_t> read_u32(const toml::Value& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}

ReadResult<std::uint64_t> read_usize(const toml::Value& value) {
  return read_unsigned<std::uint64_t>(value, "usize");
}

}  // namespace oxbrow::config::reader
