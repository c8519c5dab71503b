/*
 * Converts a snapshot change to and from job fields. Both directions nest the two keys under
 * "snapshot", so a key renamed in one has to be renamed in the other.
 */
#include "modules/snapshots/payloads.h"

namespace kiln::modules::snapshots {

namespace fields = jobs::fields;

Result<SnapshotChange> SnapshotChange::fromFields(const jobs::Fields& f) {
  const jobs::Fields& j = *KILN_TRY(fields::object(f, "snapshot"));
  SnapshotChange c;
  KILN_TRY(fields::get(j, "tag", c.snapshot.tag));
  KILN_TRY(fields::get(j, "include_ram", c.snapshot.include_ram));
  return c;
}

void SnapshotChange::toFields(jobs::Fields& f) const {
  f["snapshot"] = jobs::Fields{{"tag", snapshot.tag}, {"include_ram", snapshot.include_ram}};
}

}  // namespace kiln::modules::snapshots
