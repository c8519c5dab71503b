#include "modules/storage/payloads.h"

namespace kiln::modules::storage {

namespace fields = jobs::fields;

Result<DiskChange> DiskChange::fromFields(const jobs::Fields& f) {
  const jobs::Fields& j = *KILN_TRY(fields::object(f, "disk"));
  DiskChange c;
  auto& d = c.disk;
  KILN_TRY(fields::get(j, "image_id", d.image_id));
  KILN_TRY(fields::get(j, "id", d.id));
  KILN_TRY(fields::get(j, "name", d.name));
  KILN_TRY(fields::get(j, "size_gib", d.size_gib));
  return c;
}

void DiskChange::toFields(jobs::Fields& f) const {
  f["disk"] =
      jobs::Fields{{"image_id", disk.image_id}, {"id", disk.id}, {"name", disk.name}, {"size_gib", disk.size_gib}};
}

}  // namespace kiln::modules::storage
