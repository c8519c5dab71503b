// Running external tools: always an explicit argument list, never a shell.
// The runner is an interface so tests can inject FakeRunner and check the
// exact argument lists a component would run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kiln::platform {

struct Command {
  std::string program;            // looked up on the search path unless it holds a slash
  std::vector<std::string> args;  // arguments after the program name
  std::vector<std::string> env;   // extra KEY=VALUE entries over the inherited environment
  std::string input;              // given on standard input (empty: /dev/null)
  std::string dir;                // working directory (empty: inherited)

  // "program arg1 arg2", for messages and logs.
  std::string display() const;
};

struct CommandResult {
  std::string output;  // standard output and standard error, interleaved
  int exitCode = -1;   // -1 when the program did not run or was killed
  Status status;       // failure: "exit status N", "signal: killed", start or context errors
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the command to completion. When the context ends first the process
  // group is killed and the status is the context's error.
  virtual CommandResult run(const Context& ctx, const Command& cmd) = 0;
};

// Runs real processes.
class ExecRunner : public CommandRunner {
 public:
  CommandResult run(const Context& ctx, const Command& cmd) override;
};

// Looks `name` up in a colon-separated search path the way a shell does; a
// name with a slash is used as it is. A program found through a relative
// entry is refused. Failure: exec: "<name>": executable file not found in
// $PATH.
Result<std::string> lookPath(std::string_view name, std::string_view searchPath);

// An existing file (links followed) with an execute bit that is not a
// directory (or, with `requireRegular`, that is a regular file).
bool isExecutable(const std::string& path, bool requireRegular);

// The process-wide real runner.
CommandRunner& defaultRunner();

}  // namespace kiln::platform
