#pragma once
// Child processes for tests: peers, clients and tools started from an argv (never through a
// shell), with their output captured on a thread of the handle's own so that a chatty child
// never blocks on a full pipe, and stopped with their whole process group when the handle goes.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace oxbrow::test_support {

using namespace std::chrono_literals;

// The absolute path of a program installed in the system's directories, or none. Only those
// directories count: the peers are Debian's programs, not whatever a PATH entry shadows them with.
std::optional<std::string> find_program(std::string_view name);

// Success, or a failure that says the program is missing and how it gets installed, for
// `ASSERT_TRUE(have_program("microsocks"))`: a missing peer fails the test, it never skips it.
::testing::AssertionResult have_program(std::string_view name);

enum class Output { Capture, Discard };

struct ProcessOptions {
  Output stdout_mode = Output::Capture;
  Output stderr_mode = Output::Capture;
  // Written to the child's standard input, which is then closed; without it the input is /dev/null.
  std::optional<std::string> input{};
  // Variables to set (a value) or remove (none) on top of the test's own environment, from which
  // the proxy variables and the sanitizer runtime's settings are always removed.
  std::map<std::string, std::optional<std::string>> environment{};
};

class ChildProcess {
 public:
  // argv[0] is a program name found by `find_program`, or a path.
  explicit ChildProcess(std::vector<std::string> argv, ProcessOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const noexcept { return pid_ > 0; }
  // Why the child could not be started, when it was not.
  const std::string& spawn_error() const noexcept { return spawn_error_; }
  pid_t pid() const noexcept { return pid_; }
  const std::string& program() const noexcept { return argv_.front(); }

  // The next line of standard output (without its line feed), or none at its end or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
  // Reads lines until one satisfies `match`, and returns it.
  std::optional<std::string> wait_for_line(const std::function<bool(std::string_view)>& match,
                                           std::chrono::milliseconds timeout = 10s);

  // Waits for the child to exit and its output to end: the exit code, or 128 plus the signal that
  // ended it, as a shell reports it; none after `timeout`, the child still running.
  std::optional<int> wait(std::chrono::milliseconds timeout = 30s);
  // True while the child has not exited (it may not be reaped yet).
  bool running() const;
  // Standard output not yet read by `read_line`, and all of standard error, so far.
  std::string output() const;
  std::string errors() const;

  // Ends the process group: SIGTERM, then SIGKILL after `grace`; reaps the child.
  void stop(std::chrono::milliseconds grace = 3s);

 private:
  struct Pipes;
  void drain();
  bool exited_within(std::chrono::milliseconds timeout) const;

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> exit_code_;
  std::string spawn_error_;
  std::unique_ptr<Pipes> pipes_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool out_ended_ = true;
  bool err_ended_ = true;
  std::thread reader_;
};

struct Finished {
  int code = -1;  // as `ChildProcess::wait` reports it; -1 when it did not start or end in time
  std::string out;
  std::string err;
};

// Runs a program to its end (killed after `timeout`) and returns its status and output.
Finished run_program(std::vector<std::string> argv, ProcessOptions options = {}, std::chrono::milliseconds timeout = 60s);

}  // namespace oxbrow::test_support
