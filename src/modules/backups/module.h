// The backups module: live and offline backups of a VM's disks, their
// list, restore in place or as a new VM, deletion, the retention rules,
// the scheduled backups (its background task) and the boot check that
// proves a backup works (`kiln vm backup` and its siblings).
#pragma once

#include "modules/backups/verification.h"
#include "modules/module.h"

namespace kiln::modules::backups {

// The module as the executable has it: backups are verified by booting
// them (CheckBackupBoots).
const Module& module();

// The module with backups verified by `checker` instead: tests of the
// verify action, route and command use a stand-in that boots nothing.
Module moduleWith(BootChecker checker);

}  // namespace kiln::modules::backups
