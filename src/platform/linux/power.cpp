#include "platform/power.h"

namespace kiln::platform {

// systemd stops the services (kiln among them) in order, then the host.
Command hostPowerCommand(HostPowerMode mode) {
  return Command{.program = "systemctl", .args = {std::string(hostPowerName(mode))}};
}

}  // namespace kiln::platform
