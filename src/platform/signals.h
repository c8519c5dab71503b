// The daemon's stop signals: SIGINT and SIGTERM are blocked in every
// thread (the mask is inherited by threads started afterwards) and taken
// synchronously by the thread that waits for them.
#pragma once

#include <signal.h>

#include <chrono>

namespace kiln::platform {

class StopSignals {
 public:
  // Blocks the signals in the calling thread; make it before starting any
  // thread. The previous mask comes back when it goes.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal received within `timeout`, or 0.
  int wait(std::chrono::milliseconds timeout) const;

 private:
  sigset_t set_{};
  sigset_t old_{};
};

}  // namespace kiln::platform
