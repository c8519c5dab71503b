/*
 * Each run records its command, then answers from the first source that applies: a failing
 * context, the queued results in order, the fallback handler, or plain success.
 */
#include "platform/fake_runner.h"

namespace kiln::platform {

CommandResult FakeRunner::run(const Context& ctx, const Command& cmd) {
  Handler fallback;
  {
    std::lock_guard lock(mu_);
    // Recorded before the context check, so a run refused there is listed too and uses up no
    // queued answer.
    commands_.push_back(cmd);
    if (auto st = ctx.check(); !st) return CommandResult{"", -1, st};
    if (!queue_.empty()) {
      auto r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    fallback = fallback_;
  }
  // Called on a copy after the lock is released, so a handler may use this runner again without
  // deadlocking on mu_.
  if (fallback) return fallback(cmd);
  return CommandResult{"", 0, {}};
}

void FakeRunner::push(CommandResult result) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(result));
}

void FakeRunner::pushFailure(int exitCode, std::string output) {
  push(CommandResult{std::move(output), exitCode, failf("exit status {}", exitCode)});
}

void FakeRunner::setFallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

std::vector<std::string> FakeRunner::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : commands_) out.push_back(c.display());
  return out;
}

std::vector<Command> FakeRunner::commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

}  // namespace kiln::platform
