// The snapshots module: VM snapshots with and without memory (taken,
// listed, restored, deleted; `kiln vm snapshot`) and VM templates. Until it
// is built, its operations answer 501 and its commands say so.
#pragma once

#include "modules/module.h"

namespace kiln::modules::snapshots {

const Module& module();

}  // namespace kiln::modules::snapshots
