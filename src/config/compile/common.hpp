#pragma once
// Small helpers shared by the compile steps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/compile/compile.hpp"
#include "core/ip.hpp"
#include "core/result.hpp"
#include "core/secret_string.hpp"

namespace oxbrow::config::detail {

inline core::Unexpected<ConfigLoadError> fail(std::string_view field, std::string_view message) {
  return core::unexpected(ConfigLoadError::invalid(field, message));
}

// The whole file, up to core::kMaxWholeFileBytes; the error is the reader's text ("No such file
// or directory (os error 2)", "file exceeds maximum size of 268435456 bytes").
core::Result<std::string, std::string> read_whole_file(const std::string& path);
// As read_whole_file, for key material: the working copy is wiped.
core::Result<core::SecretString, std::string> read_secret_file(const std::string& path);

// "{what}: {detail}", or `what` alone when the detail was read out of a file that may not be quoted.
std::string file_detail(const CompileEnv& env, std::string_view what, std::string_view detail);

// Whole milliseconds of a duration, the remainder below one millisecond dropped.
uint64_t whole_millis(const Duration& d) noexcept;

// A present duration text parsed, or the fallback; a failure is Invalid at `field` with the
// whole display of the duration error as its message.
CompileResult<Duration> duration_or(const std::optional<std::string>& text, Duration fallback, const std::string& field);

}  // namespace oxbrow::config::detail
