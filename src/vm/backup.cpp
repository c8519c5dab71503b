// Live backup of a running VM's disks: QEMU copies every disk in one
// transaction while the guest's file systems are frozen for that instant.
#include "vm/driver.h"

namespace kiln::vm {

const ErrorTag kBackupCleanup{"backup jobs could not be confirmed stopped; staging files retained"};

Result<bool> Driver::BackupDisks(const Context&, const std::string&, const std::vector<BackupJob>&) {
  return fail("live backups are not available yet");
}

}  // namespace kiln::vm
