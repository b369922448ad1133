#include "config/pipeline/load_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/error.hpp"

namespace oxbrow::config {

std::string ConfigLoadError::to_string() const {
  switch (kind_) {
    case Kind::Read: return "failed to read config file: " + message_;
    case Kind::Parse: return "failed to parse TOML: " + message_;
    case Kind::Invalid: return fmt::format("configuration error at {}: {}", field_, message_);
    case Kind::UnsupportedVersion: return fmt::format("unsupported config version: {}", version_);
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const ConfigLoadError& e) { return os << e.to_string(); }

namespace {

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

ConfigLoadError os_error(int err) {
  return ConfigLoadError::read(core::IoError::from_errno(err).to_string());
}

// `limit` absent reads the file whole; `label` names the file only in the size message.
core::Result<std::string, ConfigLoadError> read_text_file(const std::string& path, std::optional<std::size_t> limit,
                                                          std::string_view label) {
  const auto too_large = [&] {
    return ConfigLoadError::read(fmt::format("{} file exceeds maximum size of {} bytes", label, *limit));
  };
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open itself.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return core::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return core::unexpected(os_error(EISDIR));
  if (limit && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > *limit) {
    return core::unexpected(too_large());
  }
  // Reads block normally from here on; a size bound still caps what is read.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  std::string content;
  const std::size_t cap = limit ? *limit + 1 : std::numeric_limits<std::size_t>::max();
  content.resize(S_ISREG(st.st_mode) ? std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, cap) : 65536);
  std::size_t used = 0;
  while (used < cap) {
    if (used == content.size()) content.resize(content.size() > cap / 2 ? cap : content.size() * 2);
    const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::unexpected(os_error(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  if (!core::is_valid_utf8(content)) return core::unexpected(ConfigLoadError::read("stream did not contain valid UTF-8"));
  if (limit && content.size() > *limit) return core::unexpected(too_large());
  return content;
}

}  // namespace

core::Result<std::string, ConfigLoadError> read_limited_file(const std::string& path, std::string_view label) {
  return read_text_file(path, MAX_CONFIG_FILE_BYTES, label);
}

core::Result<std::string, ConfigLoadError> read_whole_text_file(const std::string& path) {
  return read_text_file(path, std::nullopt, {});
}

}  // namespace oxbrow::config
