#include "modules/storage/module.h"

#include "api/docs.h"
#include "api/operations.h"

namespace kiln::modules::storage {

namespace {

using api::Access;
namespace docs = api::docs;

using api::kMayBlock;

Status registerSchemas(api::Operations& ops) {
  using docs::boolean;
  using docs::integer;
  using docs::object;
  using docs::str;
  using docs::strList;
  using docs::with;
  KILN_TRY(ops.addSchema("DiskParams", object("A VM disk.", {{"image_id", str("Disk image media id.")},
                                                             {"id", str("Disk id.")},
                                                             {"name", docs::fieldOf<model::VMDisk>("name")},
                                                             {"size_gib", docs::fieldOf<model::VMDisk>("size_gib")}})));
  KILN_TRY(ops.addSchema("DiskView", object("A disk file.", {{"boot_first", boolean("Boots first.")},
                                                             {"disk_id", str("Disk id.")},
                                                             {"name", str("Name.")},
                                                             {"kind", str("Kind.")},
                                                             {"vm_id", str("VM id.")},
                                                             {"vm_name", str("VM name.")},
                                                             {"path", str("File path.")},
                                                             {"size_bytes", integer("Bytes used.")},
                                                             {"capacity_gib", integer("Capacity in GiB.")},
                                                             {"orphaned", boolean("Belongs to no VM.")}})));
  KILN_TRY(ops.addSchema("DiskPage", docs::page("DiskView", "One page of disks.")));
  KILN_TRY(ops.addSchema("StorageStats", object("Disk store space.", {{"path", str("Store path.")},
                                                                      {"total_bytes", integer("Total.")},
                                                                      {"free_bytes", integer("Free.")},
                                                                      {"used_bytes", integer("Used.")},
                                                                      {"disks_bytes", integer("Used by disks.")},
                                                                      {"disk_count", integer("Disks.")}})));
  return {};
}

api::OperationDoc diskJob(std::string description, std::string request = {}) {
  return {.tag = "disks",
          .description = std::move(description),
          .request = std::move(request),
          .status = 202,
          .response = "Job"};
}

Status registerRoutes(api::Operations& ops, const api::ResourceDeps&) {
  KILN_TRY(registerSchemas(ops));
  // Not built yet: no handlers.
  const std::vector<api::Operation> list = {
      {{"POST", "/vms/{id}/disks", "addDisk", Access::Admin},
       diskJob("Adds a data disk to a VM, empty or made from an uploaded disk image (size in GiB).", "DiskParams")},
      {{"PATCH", "/vms/{id}/disks/{disk}", "growDisk", Access::Admin},
       diskJob("Grows a VM disk to a larger size in GiB; disks never shrink.", "DiskParams")},
      {{"DELETE", "/vms/{id}/disks/{disk}", "removeDisk", Access::Admin},
       diskJob("Removes a data disk from a VM and deletes its file.")},
      {{"POST", "/vms/{id}/disks/{disk}/wipe", "wipeDisk", Access::Admin},
       diskJob("Replaces a VM disk's content with an empty disk of the same size. The data is lost.")},
      {{"POST", "/vms/{id}/disks/{disk}/replace", "replaceDisk", Access::Admin},
       diskJob("Replaces a VM's boot disk with a copy of a disk image; {disk} must be \"disk\".", "DiskParams")},
      {{"GET", "/disks", "listDisks", Access::User, kMayBlock},
       {.tag = "disks",
        .description = "Lists every disk file with the VM it belongs to, one page at a time.",
        .response = "DiskPage",
        .query = {{"page", {{"type", "integer"}, {"minimum", 1}, {"default", 1}}, "Page number."},
                  {"page_size", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 25}},
                   "Items per page."}}}},
      {{"GET", "/disks/stats", "diskStorage", Access::User, kMayBlock},
       {.tag = "disks", .description = "Returns the free and used space of the disk store.",
        .response = "StorageStats"}},
  };
  for (const auto& op : list) KILN_TRY(ops.add(op));
  return {};
}

}  // namespace

const Module& module() {
  static const Module m{
      .name = "storage",
      .routes = registerRoutes,
  };
  return m;
}

}  // namespace kiln::modules::storage
