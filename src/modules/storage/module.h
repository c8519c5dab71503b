// The storage module: VM disks (added, grown, removed, wiped, replaced),
// the list of disk files and the disk store's space.
#pragma once

#include "modules/module.h"

namespace kiln::modules::storage {

const Module& module();

}  // namespace kiln::modules::storage
