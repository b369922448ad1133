#pragma once
// Test seams for the system proxy settings: a temporary directory of stand-in programs put on
// PATH, scoped environment changes, and a runner that records commands instead of running them.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "sysproxy/command.hpp"

namespace oxbrow::sysproxy {
inline void PrintTo(const SystemCommand& c, std::ostream* os) {
  *os << '"' << c.program;
  for (const auto& a : c.args) *os << "|" << a;
  *os << '"';
}
}  // namespace oxbrow::sysproxy

namespace oxbrow::sysproxy::testing {

// A temporary directory for stand-in programs, to be put on PATH.
class ProgramDir : public test_support::TempDir {
 public:
  // An executable shell script named `name` whose body follows "#!/bin/sh".
  void program(const std::string& name, const std::string& body) const {
    const std::filesystem::path file = this->file(name, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  // A link to a real program, so a PATH of only this directory still finds it.
  void link(const std::string& name, const std::string& target) const {
    std::filesystem::create_symlink(target, path() / name);
  }
  // A stand-in that appends its arguments, each followed by '|', as one line to `name`.log,
  // then runs `body`.
  void logging_program(const std::string& name, const std::string& body) const {
    const std::string log = (path() / (name + ".log")).string();
    program(name, "printf '%s|' \"$@\" >> '" + log + "'\necho >> '" + log + "'\n" + body);
  }
  std::vector<std::string> log_lines(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(path() / (name + ".log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// Sets (or, with nullopt, removes) a variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Records each command's display form (without redaction: the raw arguments) and answers from
// `respond`, which by default says every program exited with 0 and printed nothing.
class RecordingRunner final : public CommandRunner {
 public:
  using Respond = std::function<core::Result<CommandOutput, core::IoError>(const SystemCommand&)>;
  explicit RecordingRunner(Respond respond = {}) : respond_(std::move(respond)) {}

  using CommandRunner::run;
  core::Result<CommandOutput, core::IoError> run(std::string_view program,
                                                 std::span<const std::string> args) const override {
    SystemCommand command{std::string(program), {args.begin(), args.end()}};
    commands.push_back(command);
    if (respond_) return respond_(command);
    return CommandOutput{};
  }

  mutable std::vector<SystemCommand> commands;

 private:
  Respond respond_;
};

inline CommandOutput printed(std::string out, int status = 0, std::string err = {}) {
  return CommandOutput{ExitStatus{ExitStatus::Kind::Exited, status}, std::move(out), std::move(err)};
}

// One row of a command-builder table: the wanted addresses and bypass, and the commands.
struct BuilderCase {
  std::optional<std::string> http, https, socks, bypass;
  std::vector<SystemCommand> commands;
};

inline core::IoError not_found() { return core::IoError::from_errno(ENOENT); }

inline SystemCommand cmd(std::string program, std::vector<std::string> args) {
  return SystemCommand{std::move(program), std::move(args)};
}

}  // namespace oxbrow::sysproxy::testing
