// Powering the host off or rebooting it. The command that does it differs
// per system; the caller runs it through a CommandRunner, so that tests
// hand it to a FakeRunner and never power anything off.
#pragma once

#include <string_view>

#include "platform/command.h"

namespace kiln::platform {

enum class HostPowerMode { PowerOff, Reboot };

// "poweroff" or "reboot".
inline std::string_view hostPowerName(HostPowerMode mode) {
  return mode == HostPowerMode::Reboot ? "reboot" : "poweroff";
}

// The command that powers this host off or reboots it at once; it returns
// while the host goes down.
Command hostPowerCommand(HostPowerMode mode);

}  // namespace kiln::platform
