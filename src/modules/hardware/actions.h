// The hardware module's job actions: "vm.hardware" (a VM's hardware
// change), "host.poweroff" and "host.reboot".
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"

namespace kiln::engine {
class Engine;
}
namespace kiln::jobs {
class ActionTable;
}
namespace kiln::platform {
class CommandRunner;
}

namespace kiln::modules::hardware {

inline constexpr std::string_view kUpdateHardware = "vm.hardware";
inline constexpr std::string_view kPowerOff = "host.poweroff";
inline constexpr std::string_view kReboot = "host.reboot";
// The target of the host power jobs.
inline constexpr std::string_view kHostTarget = "host";

// Registers the actions over `engine` (which outlives the table); the host
// power actions run the host's power command with `runner`.
Status registerActions(jobs::ActionTable& table, engine::Engine& engine,
                       std::shared_ptr<platform::CommandRunner> runner);

}  // namespace kiln::modules::hardware
