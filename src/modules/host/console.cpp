#include "modules/host/console.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "api/resource_deps.h"
#include "api/streams.h"
#include "core/json.h"
#include "platform/process.h"

namespace kiln::modules::host {

namespace {

namespace ws = api::ws;

// A login shell on the host, on a new pseudo-terminal.
class HostConsole final : public api::Bridge {
 public:
  using Bridge::Bridge;

 private:
  struct Started {
    UniqueFd primary;
    pid_t pid = -1;
  };

  void begin() override {
    bool queued = api::streams::offload<std::shared_ptr<Started>>(
        deps().pool, channel_,
        [logger = channel_->context().logger()] {
          auto out = std::make_shared<Started>();
          std::string shell = platform::userShell();
          auto pty = platform::openPseudoTerminal();
          if (!pty) return out;
          UniqueFd primary(pty->primary);
          UniqueFd secondary(pty->secondary);
          platform::SpawnOptions so;
          so.program = shell;
          so.args = {"-l"};
          so.terminalFd = secondary.get();
          so.env = {"TERM=xterm-256color"};
          auto pid = platform::spawn(so);
          if (!pid) {
            logger.warn("start host shell", {{"shell", shell}, {"error", pid.error()}});
            return out;
          }
          out->primary = std::move(primary);
          out->pid = *pid;
          return out;
        },
        [weak = weakSelf<HostConsole>(), pool = deps().pool](std::shared_ptr<Started> started) {
          auto self = weak.lock();
          if (!self) return reap(started->pid, pool);
          self->started(std::move(*started));
        });
    if (!queued) socket_->close(ws::kTryAgainLater, "server busy");
  }

  void started(Started s) {
    pid_ = s.pid;
    if (pid_ < 0) return socket_->close(ws::kInternalError, "shell unavailable");
    if (socket_->gone()) return reap(std::exchange(pid_, -1), deps().pool);
    if (socket_->closing()) return;  // release() reaps it
    bridge(std::move(s.primary));
  }

  std::string unavailable() const override { return "shell unavailable"; }

  // {"cols", "rows"}: both non-zero 16-bit values resize the terminal;
  // anything else is ignored.
  void onText(const std::string& text) override {
    auto resize = parseJSON(text);
    if (!resize || !resize->is_object() || rawFd_ < 0) return;
    auto dim = [&](const char* key) -> unsigned {
      auto it = resize->find(key);
      if (it == resize->end() || !it->is_number_unsigned()) return 0;
      auto v = it->get<std::uint64_t>();
      return v > 0xFFFF ? 0 : static_cast<unsigned>(v);
    };
    unsigned cols = dim("cols"), rows = dim("rows");
    if (cols != 0 && rows != 0) (void)platform::setTerminalSize(rawFd_, rows, cols);
  }

  void release() override {
    Bridge::release();
    if (pid_ > 0) reap(std::exchange(pid_, -1), deps().pool);
  }

  // Kills the shell's session and collects it, off the strand.
  static void reap(pid_t pid, WorkPool* pool) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    auto wait = [pid] {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    };
    // Killed, it is collected at once; without a free pool thread it is
    // collected here.
    if (!pool || !pool->submit(wait)) wait();
  }

  pid_t pid_ = -1;
};

}  // namespace

api::Handler consoleStream(const api::ResourceDeps& deps) {
  return [&deps](api::Request& req) { return api::upgradeTo<HostConsole>(deps.streams, req, true); };
}

}  // namespace kiln::modules::host
