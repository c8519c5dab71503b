// The Ignition provisioner: a generated Butane document (config.bu),
// translated into an Ignition configuration (config.ign) at delivery.
#pragma once

#include "provision/provisioner.h"

namespace kiln::provision {

const Provisioner& IgnitionProvisioner();

}  // namespace kiln::provision
