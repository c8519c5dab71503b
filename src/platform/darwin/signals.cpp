#include <unistd.h>

#include <thread>

#include "platform/signals.h"

namespace kiln::platform {

// macOS has no timed wait for signals: a pending one is taken with
// sigwait (which then returns at once), and the wait polls for one.
int StopSignals::wait(std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) || sigismember(&pending, SIGTERM))) {
      int sig = 0;
      if (::sigwait(&set_, &sig) == 0) return sig;
    }
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kiln::platform
