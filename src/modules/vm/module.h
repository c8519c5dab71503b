// The VM module: VMs and the image catalog, with their job actions, API
// operations, console and display streams, commands, event domains, the
// boot reconcile at the daemon's start and the screenshot pass.
#pragma once

#include "modules/module.h"

namespace kiln::modules::vm {

const Module& module();

}  // namespace kiln::modules::vm
