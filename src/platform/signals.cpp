/*
 * Keeps SIGINT and SIGTERM blocked, and so pending, while the object lives.
 */
#include "platform/signals.h"

#include <pthread.h>

namespace kiln::platform {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

// Restores the mask of the destroying thread only.
StopSignals::~StopSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace kiln::platform
