// A CommandRunner for tests: records every command and answers from a
// script, so a component's exact argument lists can be checked without the
// tools (or the platform) being present.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/command.h"

namespace kiln::platform {

class FakeRunner : public CommandRunner {
 public:
  using Handler = std::function<CommandResult(const Command&)>;

  CommandResult run(const Context& ctx, const Command& cmd) override;

  // Answers for the next commands, in order; when none is queued the
  // fallback answers (default: success with no output).
  void push(CommandResult result);
  void pushFailure(int exitCode, std::string output);
  void setFallback(Handler handler);

  // "program arg1 arg2" for each command run so far.
  std::vector<std::string> lines() const;
  std::vector<Command> commands() const;

 private:
  mutable std::mutex mu_;
  std::vector<Command> commands_;
  std::deque<CommandResult> queue_;
  Handler fallback_;
};

}  // namespace kiln::platform
