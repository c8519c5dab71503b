// The backups module's API handlers: listBackups, getBackupSchedule and
// setBackupSchedule answer at once; createBackup, pruneBackups,
// restoreBackup, verifyBackup and deleteBackup queue a job.
#pragma once

#include "core/error.h"

namespace kiln::api {
class Operations;
struct ResourceDeps;
}  // namespace kiln::api

namespace kiln::modules::backups {

// The operations with their documentation and handlers over `deps.engine`
// and `deps.queue`, looked at when a handler runs; `deps` outlives them.
Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps);

}  // namespace kiln::modules::backups
