// The backups module: live and offline backups of a VM's disks, their
// list, restore in place or as a new VM, deletion, the retention rules and
// the scheduled backups (`kiln vm backup` and its siblings). Until it is
// built, its operations answer 501 and its commands say so.
#pragma once

#include "modules/module.h"

namespace kiln::modules::backups {

const Module& module();

}  // namespace kiln::modules::backups
