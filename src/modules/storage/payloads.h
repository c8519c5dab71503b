// The payload of the storage module's job actions.
#pragma once

#include "jobs/action.h"
#include "modules/storage/disks.h"

namespace kiln::modules::storage {

// Every disk action ("vm.disk.add", "vm.disk.grow", "vm.disk.remove",
// "vm.disk.wipe", "vm.disk.replace"): the disk change, under "disk" (keys
// image_id, id, name, size_gib). Reading it checks only the fields' types:
// the change itself is checked against the VM when it runs.
struct DiskChange {
  DiskParams disk;
  static Result<DiskChange> fromFields(const jobs::Fields& f);
  void toFields(jobs::Fields& f) const;
};

}  // namespace kiln::modules::storage
