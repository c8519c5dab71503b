// The storage module: VM disks (added, grown, removed, wiped, replaced),
// the disk list and storage use, and the media library (ISOs and disk
// images, uploaded or made empty) with a VM's media and boot order. Until
// it is built, its operations answer 501.
#pragma once

#include "modules/module.h"

namespace kiln::modules::storage {

const Module& module();

}  // namespace kiln::modules::storage
