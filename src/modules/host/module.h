// The host module: what the host offers to VMs and a shell on the host for
// administrators (the host console stream).
#pragma once

#include "modules/module.h"

namespace kiln::modules::host {

const Module& module();

}  // namespace kiln::modules::host
