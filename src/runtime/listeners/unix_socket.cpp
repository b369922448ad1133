/*
 * Creates a listening Unix socket that appears at its path only when it is complete, and removes
 * it again later. bind_unix_listener checks the parent directory, clears a stale socket, then
 * binds and listens inside a private directory, sets the mode there and hard-links the socket to
 * the configured path. The temporary name and directory vanish when the function returns, on
 * success as on failure. The device and inode noted at that point let remove_unix_socket_file
 * recognise its own file later.
 */
#include "runtime/listeners/unix_socket.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace oxbrow::runtime {

namespace net = boost::asio;
using Local = net::local::stream_protocol;

namespace {

// What fits a socket address's path field with its terminating NUL.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// Repeats a call for as long as a signal interrupts it. It fits calls that return 0 on success,
// and not ones such as open or accept that return a descriptor.
template <class Call>
int retry_eintr(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

std::string os_error_text(int error) { return core::IoError::from_errno(error).to_string(); }

UnixListenerError io_text(std::string text) { return UnixListenerError::io(core::IoError::custom(std::move(text))); }
UnixListenerError os_error(int error) { return UnixListenerError::io(core::IoError::from_errno(error)); }

core::Result<void, UnixListenerError> check_parent(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name such as "app.sock" has no parent part and is taken relative to the working
  // directory, so there is nothing to check.
  if (parent.empty()) return {};
  struct stat info {};
  if (retry_eintr([&] { return ::stat(parent.c_str(), &info); }) != 0) {
    return core::unexpected(UnixListenerError::invalid_path(fmt::format("parent directory '{}' does not exist", parent.string())));
  }
  return {};
}

core::Result<void, UnixListenerError> check_address(const std::string& path) {
  // The C calls would stop at an embedded NUL and act on a shorter, different path.
  if (path.find('\0') != std::string::npos) return core::unexpected(os_error(EINVAL));
  // With the 108-byte field of Linux, a path of 107 bytes passes and one of 108 is refused.
  if (path.size() > kMaxSocketPath) return core::unexpected(os_error(ENAMETOOLONG));
  return {};
}

// A socket file is stale when connecting to it is refused; one where a server still accepts
// connections (or has its queue full) belongs to a running service and is never taken over.
core::Result<void, UnixListenerError> check_stale(const std::string& path) {
  // This has to come before the copy below, which would silently cut a longer path to the limit
  // and probe the wrong file.
  if (auto address = check_address(path); !address) return core::unexpected(std::move(address).error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::unexpected(os_error(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `address` is zero-initialised and at most kMaxSocketPath bytes are copied, so the last byte
  // stays NUL.
  path.copy(address.sun_path, kMaxSocketPath);
  const int rc =
      retry_eintr([&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address); });
  // errno is saved first because close may overwrite it.
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  if (error == ECONNREFUSED || error == ENOENT) return {};
  // The probe does not block, so a server with a full queue shows up as EAGAIN. That counts as
  // alive, just like a completed connection.
  if (error == 0 || error == EAGAIN || error == EINPROGRESS) {
    return core::unexpected(
        io_text(fmt::format("refusing to unlink socket '{}': a server is still accepting connections on it", path)));
  }
  return core::unexpected(io_text(fmt::format("failed to probe existing socket '{}': {}", path, os_error_text(error))));
}

// Only a stale socket is ever unlinked, and only when the settings allow it.
core::Result<void, UnixListenerError> clear_existing(const UnixListenerSettings& settings) {
  const std::string& path = settings.path;
  struct stat info {};
  // stat follows symlinks and fails on a dangling one, while lstat still finds the link itself.
  // Such a link therefore counts as existing and is refused below.
  const bool exists = retry_eintr([&] { return ::stat(path.c_str(), &info); }) == 0 ||
                      retry_eintr([&] { return ::lstat(path.c_str(), &info); }) == 0;
  if (!exists) return {};
  // The test above may have filled `info` from a link's target. This call describes the entry
  // itself, without which the symlink test could not work.
  if (retry_eintr([&] { return ::lstat(path.c_str(), &info); }) != 0) {
    return core::unexpected(io_text(fmt::format("failed to stat '{}': {}", path, os_error_text(errno))));
  }
  if (S_ISLNK(info.st_mode)) {
    return core::unexpected(io_text(fmt::format("refusing to unlink symlink at '{}' (target type not verified)", path)));
  }
  if (!S_ISSOCK(info.st_mode)) {
    return core::unexpected(
        io_text(fmt::format("refusing to unlink non-socket path '{}' (file_type is not a socket)", path)));
  }
  if (!settings.unlink_existing) {
    return core::unexpected(io_text(fmt::format("socket file '{}' already exists and unlink_existing=false", path)));
  }
  // The probe runs last, so a connection is attempted only on a real socket that the settings
  // allow to be removed.
  if (auto stale = check_stale(path); !stale) return core::unexpected(std::move(stale).error());
  if (retry_eintr([&] { return ::unlink(path.c_str()); }) != 0) {
    return core::unexpected(io_text(fmt::format("failed to unlink existing socket '{}': {}", path, os_error_text(errno))));
  }
  return {};
}

// A directory only this process's user can enter, beside the socket path, where the socket is
// bound and given its mode before anyone else can reach it. Removed with everything in it.
class PrivateDirectory {
 public:
  static core::Result<PrivateDirectory, UnixListenerError> create(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // The directory lies in the same parent as the final path and so on the same filesystem, which
    // a hard link requires.
    std::string pattern = (parent.empty() ? std::string(".oxbrow-XXXXXX") : (parent / ".oxbrow-XXXXXX").string());
    if (::mkdtemp(pattern.data()) == nullptr) return core::unexpected(os_error(errno));
    // From here the object owns the directory, so a failed open below still removes it on return.
    PrivateDirectory directory(std::move(pattern));
    // O_PATH gives a descriptor that serves only to name the directory, which is what
    // socket_path() needs.
    directory.fd_ = ::open(directory.path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory.fd_ < 0) return core::unexpected(os_error(errno));
    return directory;
  }
  // The source gives up `live_`, so the directory is removed once, by the last owner.
  PrivateDirectory(PrivateDirectory&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), live_(std::exchange(other.live_, false)) {}
  PrivateDirectory& operator=(PrivateDirectory&&) = delete;
  ~PrivateDirectory() {
    if (!live_) return;
    ::unlink(socket_path_in_full().c_str());
    ::rmdir(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }

  // The socket's place inside, reached through the directory's descriptor when the full path
  // would not fit a socket address.
  std::string socket_path() const {
    std::string full = socket_path_in_full();
    // The temporary name adds 17 bytes to the parent. A parent of 90 bytes gives 107 and fits,
    // while one of 91 gives 108 and goes through /proc. That form works only in this process and
    // while `fd_` is open.
    if (full.size() <= kMaxSocketPath) return full;
    return fmt::format("/proc/self/fd/{}/s", fd_);
  }

 private:
  explicit PrivateDirectory(std::string path) : path_(std::move(path)) {}
  std::string socket_path_in_full() const { return path_ + "/s"; }

  std::string path_;
  int fd_ = -1;
  bool live_ = true;
};

core::Result<Local::acceptor, UnixListenerError> listen_at(const std::string& socket_path,
                                                         const net::any_io_executor& executor) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::unexpected(os_error(errno));
  Local::acceptor acceptor(executor);
  boost::system::error_code ec;
  // The acceptor takes over the descriptor only on success. After that, an error in bind or listen
  // closes it through the acceptor's destructor.
  acceptor.assign(Local(), fd, ec);
  if (ec) {
    ::close(fd);
    return core::unexpected(UnixListenerError::io(core::IoError::from_error_code(ec)));
  }
  acceptor.bind(Local::endpoint(socket_path), ec);
  // Linux treats a negative backlog as a very large one and caps it at the system's limit.
  if (!ec) acceptor.listen(-1, ec);
  if (ec) return core::unexpected(UnixListenerError::io(core::IoError::from_error_code(ec)));
  return acceptor;
}

}  // namespace

std::string UnixListenerError::to_string() const {
  if (kind_ == Kind::InvalidPath) return "invalid socket path: " + text_;
  return "I/O error: " + io_.to_string();
}

core::Result<BoundUnixListener, UnixListenerError> bind_unix_listener(const UnixListenerSettings& settings,
                                                                      const net::any_io_executor& executor) {
  const std::string& path = settings.path;
  if (auto parent = check_parent(path); !parent) return core::unexpected(std::move(parent).error());
  if (auto cleared = clear_existing(settings); !cleared) return core::unexpected(std::move(cleared).error());
  if (auto address = check_address(path); !address) return core::unexpected(std::move(address).error());

  auto directory = PrivateDirectory::create(path);
  if (!directory) return core::unexpected(std::move(directory).error());
  // `directory` must outlive each use of this path, since its destructor unlinks the socket and
  // closes the descriptor the path may run through.
  const std::string staged = directory->socket_path();
  auto acceptor = listen_at(staged, executor);
  if (!acceptor) return core::unexpected(std::move(acceptor).error());
  // This must precede the link: the mode belongs to the inode, so both names have it from the
  // start. Without a configured mode, the one left by the umask stays.
  if (settings.mode && retry_eintr([&] { return ::chmod(staged.c_str(), static_cast<mode_t>(*settings.mode)); }) != 0) {
    return core::unexpected(io_text(fmt::format("failed to set permissions on '{}': {}", path, os_error_text(errno))));
  }
  // A link never replaces what appeared at the path since it was checked.
  if (retry_eintr([&] { return ::link(staged.c_str(), path.c_str()); }) != 0) return core::unexpected(os_error(errno));
  struct stat info {};
  // Both names share one inode, so the temporary one gives the identity that cleanup compares
  // later. If it cannot be read, the published name is withdrawn, as no later cleanup could
  // recognise it.
  if (retry_eintr([&] { return ::lstat(staged.c_str(), &info); }) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return core::unexpected(os_error(error));
  }
  return BoundUnixListener{std::move(*acceptor), path, true, info.st_dev, info.st_ino};
}

core::Result<void, core::IoError> remove_unix_socket_file(const BoundUnixListener& listener) {
  if (!listener.remove_on_cleanup) return {};
  struct stat info {};
  if (retry_eintr([&] { return ::lstat(listener.path.c_str(), &info); }) != 0) return {};
  // If another process has replaced the file with its own socket, the inode differs and that file
  // stays.
  if (info.st_dev != listener.device || info.st_ino != listener.inode) return {};
  if (retry_eintr([&] { return ::unlink(listener.path.c_str()); }) != 0) {
    return core::unexpected(core::IoError::from_errno(errno));
  }
  return {};
}

}  // namespace oxbrow::runtime
