/*
 * Starts a child in a process group of its own and lets a reader thread move bytes between its
 * pipes and the strings that callers look at. The constructor sets up pipes, environment and spawn
 * attributes, then starts drain(), which shares the output strings and their end flags with
 * callers under one mutex and signals a condition variable after each read. Exit is tracked apart
 * from output, through a pidfd, and only wait() reaps the child. The stored exit code has no lock,
 * so waiting and stopping belong to one thread.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

extern char** environ;

namespace oxbrow::test_support {
namespace {

// A peer must not send its traffic through a proxy of the test's environment, and the sanitizer
// runtime's settings are for our binaries, not the peers.
const std::set<std::string, std::less<>> kNotForChildren = {
    "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "http_proxy", "https_proxy", "all_proxy",
    "no_proxy",   "HTTP_PROXY",   "HTTPS_PROXY",   "ALL_PROXY",    "NO_PROXY"};

// A changed name is left out of the copy even when a new value follows, so the old and new values
// never both reach the child. Changes skip the filter, so a test can still set http_proxy on
// purpose.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (!kNotForChildren.contains(name) && !changes.contains(std::string(name))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used; the
// final null ends the list for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Exit status 3 gives 3; death by SIGTERM (15) gives 128 + 15 = 143.
int code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Resetting to -1 makes a second call harmless: ~Pipes runs after drain() may have closed the same
// field, whose number could by then belong to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::optional<std::string> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    return ::access(std::string(name).c_str(), X_OK) == 0 ? std::optional<std::string>(name) : std::nullopt;
  }
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
    std::string path = std::string(dir) + "/" + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

::testing::AssertionResult have_program(std::string_view name) {
  if (find_program(name)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << name << " is required for this test and is not installed "
                                       << "(scripts/deps.sh installs it)";
}

// The parent's ends of the child's standard streams, and the event that stops the reader.
struct ChildProcess::Pipes {
  int in = -1;
  int out = -1;
  int err = -1;
  int wake = -1;
  std::string input;
  std::size_t written = 0;
  ~Pipes() {
    for (int* fd : {&in, &out, &err, &wake}) close_fd(*fd);
  }
};

ChildProcess::ChildProcess(std::vector<std::string> argv, ProcessOptions options)
    : argv_(std::move(argv)), pipes_(std::make_unique<Pipes>()) {
  const auto path = argv_.empty() ? std::nullopt : find_program(argv_.front());
  if (!path) {
    spawn_error_ = argv_.empty() ? "no program given" : argv_.front() + " is not installed";
    return;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // The close-on-exec flag is not carried over by dup2, so the child keeps just the ends placed on
  // 0, 1 and 2. Evaluation stops at the first failure, leaving errno intact and later pairs at -1.
  if ((options.input && ::pipe2(in, O_CLOEXEC) != 0) ||
      (options.stdout_mode == Output::Capture && ::pipe2(out, O_CLOEXEC) != 0) ||
      (options.stderr_mode == Output::Capture && ::pipe2(err, O_CLOEXEC) != 0)) {
    spawn_error_ = std::string("pipe2: ") + std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in[0] >= 0) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out[1] >= 0) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err[1] >= 0) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Not every socket of the test is close-on-exec (Asio's are not); a peer must hold only its own.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Its own process group, so that stopping it also stops what it forked; default signal
  // handling, whatever the test runner set for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child's own pid the group id, which is what lets kill(-pid_) reach the whole
  // group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The child sees the resolved path as its argv[0], while argv_ keeps the name the caller gave.
  std::vector<std::string> args = argv_;
  args.front() = *path;
  std::vector<std::string> env = child_environment(options.environment);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  const int rc = ::posix_spawn(&pid_, path->c_str(), &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends, or its own copies of the write ends would keep drain()
  // from ever seeing end of file.
  for (int fd : {in[0], out[1], err[1]}) {
    if (fd >= 0) ::close(fd);
  }
  pipes_->in = in[1];
  pipes_->out = out[0];
  pipes_->err = err[0];
  // posix_spawn returns the error number itself; resetting pid_ keeps started() false.
  if (rc != 0) {
    pid_ = -1;
    spawn_error_ = "posix_spawn " + *path + ": " + std::strerror(rc);
    return;
  }
  // A pidfd polls readable once the child exits, so exited_within() can wait with a timeout and
  // without reaping.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (options.input) {
    pipes_->input = std::move(*options.input);
    ::fcntl(pipes_->in, F_SETFL, O_NONBLOCK);
  }
  // A stream that is not captured counts as ended, otherwise wait() would sit out its timeout for
  // it. No lock is needed before the thread exists.
  out_ended_ = pipes_->out < 0;
  err_ended_ = pipes_->err < 0;
  pipes_->wake = ::eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this] { drain(); });
}

ChildProcess::~ChildProcess() {
  stop();
  // Something that left the group can still hold a pipe open, so end of file may not come; the
  // wake event ends drain() regardless, and the join must precede the destruction of what it uses.
  if (reader_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(pipes_->wake, &one, sizeof one);
    reader_.join();
  }
  close_fd(pidfd_);
}

// Feeds the input and collects both outputs until they end or the handle is destroyed.
void ChildProcess::drain() {
  Pipes& p = *pipes_;
  for (;;) {
    // Rebuilt on each pass because descriptors close along the way. The wake event stays first,
    // and when it is the sole entry all streams are done.
    std::vector<pollfd> fds = {{p.wake, POLLIN, 0}};
    if (p.in >= 0) fds.push_back({p.in, POLLOUT, 0});
    if (p.out >= 0) fds.push_back({p.out, POLLIN, 0});
    if (p.err >= 0) fds.push_back({p.err, POLLIN, 0});
    if (fds.size() == 1) return;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    for (const pollfd& f : fds) {
      if (f.revents == 0) continue;
      if (f.fd == p.in) {
        // A partial write resumes at `written` on a later pass. An error such as EPIPE marks the
        // input as finished, and empty input is complete at once; both close the pipe.
        const ssize_t n = ::write(p.in, p.input.data() + p.written, p.input.size() - p.written);
        if (n > 0) p.written += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) p.written = p.input.size();
        if (p.written == p.input.size()) close_fd(p.in);
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      std::lock_guard lock(mutex_);
      const bool is_out = f.fd == p.out;
      if (n > 0) {
        (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(is_out ? p.out : p.err);
        (is_out ? out_ended_ : err_ended_) = true;
      }
      changed_.notify_all();
    }
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t nl = std::string::npos;
  // The predicate also records where the line feed is, so `nl` is current when the wait ends.
  changed_.wait_for(lock, timeout, [&] {
    nl = out_.find('\n');
    return nl != std::string::npos || out_ended_;
  });
  if (nl == std::string::npos) {
    // The last line may lack its line feed.
    if (!out_ended_ || out_.empty()) return std::nullopt;
    // With "ab" left and the stream ended, nl is 2: the line is "ab", and the erase is capped at 2
    // characters instead of 3.
    nl = out_.size();
  }
  std::string line = out_.substr(0, nl);
  out_.erase(0, std::min(nl + 1, out_.size()));
  return line;
}

std::optional<std::string> ChildProcess::wait_for_line(const std::function<bool(std::string_view)>& match,
                                                       std::chrono::milliseconds timeout) {
  // One deadline covers all the lines read, and lines that do not match are consumed. Past the
  // deadline, a zero timeout still returns lines already buffered.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto line = read_line(std::max(left, 0ms));
    if (!line) return std::nullopt;
    if (match(*line)) return line;
  }
}

bool ChildProcess::exited_within(std::chrono::milliseconds timeout) const {
  if (exit_code_) return true;
  if (pidfd_ < 0) return false;
  pollfd p{pidfd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

bool ChildProcess::running() const { return started() && !exited_within(0ms); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (!started()) return std::nullopt;
  // The exit and the end of output share this deadline. If the output is still open when it
  // passes, the exit code is returned anyway.
  const auto until = std::chrono::steady_clock::now() + timeout;
  if (!exit_code_) {
    if (!exited_within(timeout)) return std::nullopt;
    // Whatever the child left behind in its group goes with it; the unreaped child keeps the
    // group's id from being reused until then.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = code_of(status);
  }
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [&] { return out_ended_ && err_ended_; });
  return exit_code_;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  // Once the child is reaped its pid may be reused, so no signal may be sent after that.
  if (!started() || exit_code_) return;
  if (!exited_within(0ms)) {
    ::kill(-pid_, SIGTERM);
    if (!exited_within(grace)) ::kill(-pid_, SIGKILL);
  }
  // Reaps the child, and for one that had already exited also kills what remains of its group.
  wait(grace);
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::errors() const {
  std::lock_guard lock(mutex_);
  return err_;
}

Finished run_program(std::vector<std::string> argv, ProcessOptions options, std::chrono::milliseconds timeout) {
  ChildProcess child(std::move(argv), std::move(options));
  Finished done;
  if (!child.started()) {
    done.err = child.spawn_error();
    return done;
  }
  // On timeout the code stays -1, but the output gathered until the stop is still returned.
  if (auto code = child.wait(timeout)) done.code = *code;
  else child.stop();
  done.out = child.output();
  done.err = child.errors();
  return done;
}

}  // namespace oxbrow::test_support
