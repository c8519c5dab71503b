// The VM module: VMs, the image catalog and the host, with their job
// actions, API handlers and commands.
#pragma once

#include "modules/module.h"

namespace kiln::modules::vm {

const Module& module();

}  // namespace kiln::modules::vm
