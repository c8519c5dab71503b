// The payload of the backups module's job actions.
#pragma once

#include <string>

#include "jobs/action.h"

namespace kiln::modules::backups {

// Every backup action ("vm.backup", "vm.backup.restore",
// "vm.backup.delete", "vm.backup.prune", "vm.backup.verify"), under
// "backup": the backup's identifier (restore, delete, verify), whether a
// restore makes a new VM, and whether a backup prunes the VM's backups
// after it. Reading it checks the values' types only: the identifier is
// checked when the job runs.
struct BackupRequest {
  std::string timestamp;
  bool as_new = false;
  bool prune = false;

  bool operator==(const BackupRequest&) const = default;
  static Result<BackupRequest> fromFields(const jobs::Fields& f);
  void toFields(jobs::Fields& f) const;
};

}  // namespace kiln::modules::backups
