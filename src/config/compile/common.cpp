#include "config/compile/common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>

#include "core/error.hpp"

namespace oxbrow::config::detail {
core::Result<std::string, std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return core::unexpected(core::IoError::from_errno(errno).to_string());
  // Reads straight into the result, sized from the file, so key material leaves no copies in
  // intermediate buffers unless the file grows while it is read.
  struct stat st {};
  std::string content;
  content.resize(::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 16384);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(content.size() * 2);
    const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      OPENSSL_cleanse(content.data(), content.size());
      return core::unexpected(core::IoError::from_errno(err).to_string());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  content.resize(used);
  return content;
}

core::Result<core::SecretString, std::string> read_secret_file(const std::string& path) {
  auto content = read_whole_file(path);
  if (!content) return core::unexpected(std::move(content).error());
  core::SecretString secret(*content);
  OPENSSL_cleanse(content->data(), content->capacity());
  return secret;
}

uint64_t whole_millis(const Duration& d) noexcept { return d.secs * 1000 + d.nanos / 1000000; }

CompileResult<Duration> duration_or(const std::optional<std::string>& text, Duration fallback, const std::string& field) {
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
