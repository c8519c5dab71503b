// Disk hot-plug: attaching a data disk to a running VM and growing an
// attached disk, over QMP.
#include "vm/driver.h"

namespace kiln::vm {

const ErrorTag kDiskBackendOpen{"disk backend remains open", ErrorKind::OutcomeUnknown};

kiln::Status Driver::AttachDisk(const Context&, const std::string&, const std::string&, const std::string&) {
  return fail("attach disk: not built yet");
}

kiln::Status Driver::GrowDisk(const Context&, const std::string&, const std::string&, int64_t) {
  return fail("grow disk: not built yet");
}

}  // namespace kiln::vm
