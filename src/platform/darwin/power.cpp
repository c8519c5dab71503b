#include <cstdlib>

#include "platform/power.h"

namespace kiln::platform {

// shutdown(8), from the search path when it is there, else its usual place.
Command hostPowerCommand(HostPowerMode mode) {
  const char* searchPath = std::getenv("PATH");
  auto found = lookPath("shutdown", searchPath != nullptr ? searchPath : "");
  return Command{.program = found ? *found : std::string("/sbin/shutdown"),
                 .args = {mode == HostPowerMode::Reboot ? "-r" : "-h", "now"}};
}

}  // namespace kiln::platform
