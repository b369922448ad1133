#pragma once
// External commands: the record the backends build, the one seam through which every command
// runs, and the runner that starts real child processes.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"

namespace oxbrow::sysproxy {

struct SystemCommand {
  std::string program;
  std::vector<std::string> args;

  // The program and each argument after one space, user information masked as "****". For
  // messages only: the command always runs with its arguments unchanged.
  std::string to_string() const;
  bool operator==(const SystemCommand&) const = default;
};

struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the signal number

  bool success() const noexcept { return kind == Kind::Exited && value == 0; }
  // "exit status 3" or "signal 9".
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

struct CommandOutput {
  ExitStatus status;
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the program to its end. An error only when it cannot be started, waited for or read
  // from; a non-zero exit is an output.
  virtual core::Result<CommandOutput, core::IoError> run(std::string_view program,
                                                         std::span<const std::string> args) const = 0;
  core::Result<CommandOutput, core::IoError> run(const SystemCommand& command) const {
    return run(command.program, command.args);
  }
};

// Starts the program as a child process with an argument vector (no shell), the environment
// and working directory inherited, standard input on /dev/null and both outputs captured.
// Stateless: one value serves any number of threads.
class SystemCommandRunner final : public CommandRunner {
 public:
  using CommandRunner::run;
  core::Result<CommandOutput, core::IoError> run(std::string_view program,
                                                 std::span<const std::string> args) const override;
};

// Bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace oxbrow::sysproxy
