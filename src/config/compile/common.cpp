/*
 * Helpers for reading files, wording errors and converting durations; failures of the file reader
 * are flattened to text so that a caller can attach its own field path.
 */
#include "config/compile/common.hpp"

#include <openssl/crypto.h>

#include "core/whole_file.hpp"

namespace oxbrow::config::detail {
core::Result<std::string, std::string> read_whole_file(const std::string& path) {
  auto content = core::read_whole_file(path);
  if (!content) return core::unexpected(content.error().to_string());
  return std::move(*content);
}

core::Result<core::SecretString, std::string> read_secret_file(const std::string& path) {
  auto content = core::read_whole_file(path, {.secret = true});
  if (!content) return core::unexpected(content.error().to_string());
  core::SecretString secret(*content);
  // Must follow the construction of the secret, because it wipes the source; the whole capacity is
  // cleared, not just the current length.
  OPENSSL_cleanse(content->data(), content->capacity());
  return secret;
}

// For example, 2 s and 1,500,000 ns give 2001.
uint64_t whole_millis(const Duration& d) noexcept { return d.secs * 1000 + d.nanos / 1000000; }

CompileResult<Duration> duration_or(const std::optional<std::string>& text, Duration fallback, const std::string& field) {
  // Only an absent text takes the fallback; a malformed one is an error.
  if (!text) return fallback;
  auto parsed = parse_config_duration(*text);
  if (!parsed) return fail(field, parsed.error().to_string());
  return *parsed;
}

std::string file_detail(const CompileEnv& env, std::string_view what, std::string_view detail) {
  std::string out(what);
  if (env.quote_file_contents) out.append(": ").append(detail);
  return out;
}

}  // namespace oxbrow::config::detail
