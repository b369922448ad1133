/*
 * Runs a program directly, without a shell, and collects its output and exit status.
 * SystemCommandRunner::run makes two pipes, spawns the child with them as its outputs, closes its
 * own write ends, drains both pipes and then waits, an order that avoids deadlock. Small owner
 * types close descriptors and reap the child on early returns. An error from run means the
 * machinery failed; a program that ran and failed is reported through the status in its output.
 */
#include "sysproxy/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <utility>

#include <unicode/unistr.h>

#include "uri/uri.hpp"

extern char** environ;

namespace oxbrow::sysproxy {
namespace {

// Owns one descriptor, with -1 standing for none. A move leaves -1 behind, so a descriptor is
// closed once, and drain uses the same -1 to mark a finished pipe.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

core::Result<Pipe, core::IoError> make_pipe() {
  int fds[2];
  // Close-on-exec, so that children spawned by other threads never hold our ends open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::unexpected(core::IoError::from_errno(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owns the spawn description; the child gets /dev/null as input, the pipes as outputs, the
// default signal mask and a default SIGPIPE (a Python host ignores it, which exec would keep).
class SpawnSetup {
 public:
  SpawnSetup(int out_fd, int err_fd) {
    posix_spawn_file_actions_init(&actions_);
    // With /dev/null as input, a tool that tries to read a prompt gets end of file instead of
    // waiting.
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    // The copies made at 1 and 2 do not inherit close-on-exec, so they survive the exec while the
    // original pipe ends are closed by it.
    posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    // The mask and the default signals set above take effect only when their flags are given here.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const noexcept { return &actions_; }
  const posix_spawnattr_t* attr() const noexcept { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// A started child; one that is abandoned (a read failed) is killed and reaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Call it at most once: it clears pid_, and waitpid with -1 would wait for any child of the
  // process. Clearing it on both ways out also keeps the destructor from signalling a process id
  // that may have been reused.
  core::Result<ExitStatus, core::IoError> wait() {
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) >= 0) break;
      // An interrupted wait is simply retried, since the child has not been reaped yet.
      if (errno != EINTR) {
        const int e = errno;
        pid_ = -1;
        return core::unexpected(core::IoError::from_errno(e));
      }
    }
    pid_ = -1;
    // With no options passed, waitpid reports just ended children, so one that was not killed by a
    // signal has exited.
    if (WIFSIGNALED(status)) return ExitStatus{ExitStatus::Kind::Signaled, WTERMSIG(status)};
    return ExitStatus{ExitStatus::Kind::Exited, WEXITSTATUS(status)};
  }

 private:
  pid_t pid_;
};

// Reads both pipes to their ends, serving whichever has data, so a child that fills one pipe
// while we wait on the other cannot stall.
core::Result<void, core::IoError> drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err) {
  std::array<char, 16384> buf;
  // A pipe leaves the loop when its descriptor is reset at end of file; the loop ends when both
  // have.
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    // poll ignores negative descriptors, so a finished pipe can keep its slot and the index still
    // tells the two apart.
    std::array<pollfd, 2> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return core::unexpected(core::IoError::from_errno(errno));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up without data must reach the read
      // that returns 0 and closes the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      UniqueFd& fd = i == 0 ? out_fd : err_fd;
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        (i == 0 ? out : err).append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0) {
        // An interrupted or not-ready read falls through both branches and is tried again after
        // the next poll.
        fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return core::unexpected(core::IoError::from_errno(errno));
      }
    }
  }
  return {};
}

}  // namespace

// Text for messages, not for running: arguments are joined by spaces without quoting, each first
// passed through uri::redact_uri.
std::string SystemCommand::to_string() const {
  std::string out = program;
  for (const auto& arg : args) {
    out += ' ';
    out += uri::redact_uri(arg);
  }
  return out;
}

// Gives "exit status 1" or "signal 9".
std::string ExitStatus::to_string() const {
  return (kind == Kind::Exited ? "exit status " : "signal ") + std::to_string(value);
}

core::Result<CommandOutput, core::IoError> SystemCommandRunner::run(std::string_view program,
                                                                    std::span<const std::string> args) const {
  auto out_pipe = make_pipe();
  if (!out_pipe) return core::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return core::unexpected(err_pipe.error());

  std::string program_text(program);
  // exec wants mutable, null-terminated strings, which a string_view does not promise, hence the
  // copies. They must not change or move once argv points into them.
  std::vector<std::string> storage(args.begin(), args.end());
  std::vector<char*> argv;
  // Room for the program name in front and the closing null pointer: three arguments make five
  // entries.
  argv.reserve(storage.size() + 2);
  argv.push_back(program_text.data());
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  {
    SpawnSetup setup(out_pipe->write.get(), err_pipe->write.get());
    // posix_spawnp looks the program up in PATH and returns its error code instead of setting
    // errno.
    if (const int rc = ::posix_spawnp(&pid, program_text.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
        rc != 0) {
      return core::unexpected(core::IoError::from_errno(rc));
    }
  }
  // Owned from here on, so a failed drain below still kills and reaps the child.
  Child child(pid);
  // Our copies of the write ends must go, or the reads would never see end of file.
  out_pipe->write.reset();
  err_pipe->write.reset();

  CommandOutput output;
  // Must come before the wait: a child blocked on a full pipe would never exit.
  if (auto drained = drain(out_pipe->read, err_pipe->read, output.out, output.err); !drained) {
    return core::unexpected(drained.error());
  }
  auto status = child.wait();
  if (!status) return core::unexpected(status.error());
  output.status = *status;
  return output;
}

// Goes through UTF-16 and back, where ICU replaces malformed bytes with U+FFFD, so the result is
// valid UTF-8 whatever a tool prints.
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
  return out;
}

}  // namespace oxbrow::sysproxy
