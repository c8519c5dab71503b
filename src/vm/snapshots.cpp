// Snapshots kept inside a VM's qcow2 disks: through QMP jobs while the VM
// runs, with `qemu-img snapshot` while it is stopped.
#include "vm/driver.h"

namespace kiln::vm {

Result<Snapshot> Driver::CreateSnapshot(const Context&, const std::string&, const std::string&, bool,
                                        const std::vector<std::string>&) {
  return fail("snapshots are not available yet");
}
kiln::Status Driver::RestoreSnapshot(const Context&, const std::string&, const std::string&,
                                     const std::vector<std::string>&) {
  return fail("snapshots are not available yet");
}
kiln::Status Driver::DeleteSnapshot(const Context&, const std::string&, const std::string&,
                                    const std::vector<std::string>&) {
  return fail("snapshots are not available yet");
}
Result<std::vector<Snapshot>> Driver::ListSnapshots(const Context&, const std::string&) {
  return fail("snapshots are not available yet");
}

}  // namespace kiln::vm
