/*
 * Converts the backup payload to and from job fields, nested under one "backup" key; both
 * directions must use the same key names.
 */
#include "modules/backups/payloads.h"

namespace kiln::modules::backups {

namespace fields = jobs::fields;

Result<BackupRequest> BackupRequest::fromFields(const jobs::Fields& f) {
  const jobs::Fields& j = *KILN_TRY(fields::object(f, "backup"));
  BackupRequest r;
  KILN_TRY(fields::get(j, "timestamp", r.timestamp));
  KILN_TRY(fields::get(j, "as_new", r.as_new));
  KILN_TRY(fields::get(j, "prune", r.prune));
  return r;
}

void BackupRequest::toFields(jobs::Fields& f) const {
  // Writes all three values, even when they are defaults.
  f["backup"] = jobs::Fields{{"timestamp", timestamp}, {"as_new", as_new}, {"prune", prune}};
}

}  // namespace kiln::modules::backups
