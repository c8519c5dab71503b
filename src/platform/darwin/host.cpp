/*
 * Builds the macOS interface backend on ifconfig and the process-wide runner.
 */
#include "platform/host.h"

namespace kiln::host {

std::unique_ptr<Interfaces> newSystemInterfaces() { return newIfconfig(platform::defaultRunner()); }

}  // namespace kiln::host
