// The USB module: the host's USB devices, devices attached to running VMs
// for a session and assigned to VMs persistently (`kiln usb`, `kiln vm
// usb`). Until it is built, its operations answer 501, its commands say so
// and the Engine's USB service refuses assignments.
#pragma once

#include "modules/module.h"

namespace kiln::modules::usb {

const Module& module();

}  // namespace kiln::modules::usb
