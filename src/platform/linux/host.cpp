/*
 * Selects the iproute2 backend, driven by the default command runner.
 */
#include "platform/host.h"

namespace kiln::host {

std::unique_ptr<Interfaces> newSystemInterfaces() { return newIproute(platform::defaultRunner()); }

}  // namespace kiln::host
