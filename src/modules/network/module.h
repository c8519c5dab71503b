// The network module: host networking for VMs (network manifests applied
// to the host's bridges and VLANs, the daemon's network watcher), its job
// actions, API routes and commands.
#pragma once

#include "modules/module.h"

namespace kiln::modules::network {

const Module& module();

}  // namespace kiln::modules::network
