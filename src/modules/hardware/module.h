// The hardware module: a VM's name, CPUs, memory, boot disk size, tags and
// autostart (`kiln vm rename` among them), and the host's power. Until it
// is built, its operations answer 501 and its command says so.
#pragma once

#include "modules/module.h"

namespace kiln::modules::hardware {

const Module& module();

}  // namespace kiln::modules::hardware
