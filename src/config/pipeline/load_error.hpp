#pragma once
// The fatal error and the non-fatal warning of every configuration stage, and bounded file reading.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace oxbrow::config {

class ConfigLoadError {
 public:
  enum class Kind { Read, Parse, Invalid, UnsupportedVersion };

  static ConfigLoadError read(std::string text) { return ConfigLoadError(Kind::Read, {}, std::move(text)); }
  // The reader's error text (position and problem), shown after "failed to parse TOML: ".
  static ConfigLoadError parse(std::string reader_error) { return ConfigLoadError(Kind::Parse, {}, std::move(reader_error)); }
  static ConfigLoadError invalid(std::string_view field, std::string_view message) {
    return ConfigLoadError(Kind::Invalid, std::string(field), std::string(message));
  }
  static ConfigLoadError unsupported_version(uint32_t version) {
    ConfigLoadError e(Kind::UnsupportedVersion, {}, {});
    e.version_ = version;
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& field() const noexcept { return field_; }
  // The detail: the read reason, the reader's error, or the validation message.
  const std::string& message() const noexcept { return message_; }
  uint32_t version() const noexcept { return version_; }
  std::string to_string() const;
  bool operator==(const ConfigLoadError&) const = default;

 private:
  ConfigLoadError(Kind k, std::string field, std::string message)
      : kind_(k), field_(std::move(field)), message_(std::move(message)) {}
  Kind kind_;
  std::string field_;
  std::string message_;
  uint32_t version_ = 0;
};

std::ostream& operator<<(std::ostream& os, const ConfigLoadError& e);

struct ConfigWarning {
  std::string field;
  std::string message;
  bool operator==(const ConfigWarning&) const = default;
};

inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = 1048576;

// Reads a whole UTF-8 file of at most MAX_CONFIG_FILE_BYTES; a larger or endless file is never
// read whole. `label` names the kind of file in the size message ("config", "rules").
core::Result<std::string, ConfigLoadError> read_limited_file(const std::string& path, std::string_view label);

// Reads a whole UTF-8 file of at most core::kMaxWholeFileBytes, failing as read_limited_file
// does; for the files that have no smaller bound of their own. `label` as there.
core::Result<std::string, ConfigLoadError> read_whole_text_file(const std::string& path, std::string_view label);

}  // namespace oxbrow::config
