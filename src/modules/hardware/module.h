// The hardware module: a VM's name, CPUs, memory, boot disk size, tags and
// autostart (`kiln vm rename` among them), and the host's power, with
// their job actions, API operations and command.
#pragma once

#include <memory>

#include "modules/module.h"

namespace kiln::platform {
class CommandRunner;
}

namespace kiln::modules::hardware {

// The module as the executable has it: the host power jobs run the host's
// real power command.
const Module& module();

// The module with the host power jobs' command run by `runner` instead.
// Tests that serve the host power routes use this with a FakeRunner in
// place of module(), so nothing they submit can power the machine off.
Module moduleWith(std::shared_ptr<platform::CommandRunner> runner);

}  // namespace kiln::modules::hardware
