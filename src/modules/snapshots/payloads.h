// The payload of the snapshot job actions.
#pragma once

#include "jobs/action.h"
#include "modules/snapshots/snapshots.h"

namespace kiln::modules::snapshots {

// "vm.snapshot.create", "vm.snapshot.restore", "vm.snapshot.delete": the
// snapshot, under "snapshot" (keys tag, include_ram). Reading it checks only
// the fields' types: the change itself is checked against the VM when it
// runs.
struct SnapshotChange {
  SnapshotParams snapshot;
  static Result<SnapshotChange> fromFields(const jobs::Fields& f);
  void toFields(jobs::Fields& f) const;
};

}  // namespace kiln::modules::snapshots
