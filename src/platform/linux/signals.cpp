/*
 * Takes a pending stop signal synchronously through sigtimedwait, without a handler.
 */
#include <time.h>

#include "platform/signals.h"

namespace kiln::platform {

int StopSignals::wait(std::chrono::milliseconds timeout) const {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  ts.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
  int sig = ::sigtimedwait(&set_, nullptr, &ts);
  // A timeout and an interruption by another signal's handler both give 0.
  return sig > 0 ? sig : 0;
}

}  // namespace kiln::platform
