#include "modules/storage/module.h"

#include <limits>

#include "api/docs.h"
#include "api/operations.h"

namespace kiln::modules::storage {

namespace {

using api::Access;
namespace docs = api::docs;

using api::kMayBlock;
// Uploaded media show in the disk, storage and VM views.
constexpr std::string_view kMediaChanged[] = {"media", "disks", "storage", "vms"};
// An upload is bounded by its own limit (the "upload" hint), not by the
// JSON body limit.
constexpr size_t kUploadBody = std::numeric_limits<size_t>::max();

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
  KILN_TRY(ops.addSchema("MediaSettings", object("A VM's media.", {{"isos", strList("Attached ISO media ids.")},
                                                                   {"boot_order", strList("Boot order entries.")}})));
  KILN_TRY(ops.addSchema("CreateMediaRequest",
                         object("An empty disk image.",
                                {{"name", str("Name.")}, {"size_gib", with(integer("Size in GiB."), {{"minimum", 1}})}},
                                {"name", "size_gib"})));
  KILN_TRY(ops.addSchema("Media", object("An ISO or disk image.",
                                         {{"id", str("Media id.")},
                                          {"name", str("Name.")},
                                          {"kind", with(str("Kind."), {{"enum", {"iso", "image"}}})},
                                          {"size_gib", integer("Size in GiB.")},
                                          {"in_use", boolean("Used by a VM.")}})));
  KILN_TRY(ops.addSchema(
      "Upload",
      object("A multipart upload.",
             {{"file", {{"type", "string"}, {"contentMediaType", "application/octet-stream"}, {"description", "The file."}}}},
             {"file"})));
  return {};
}

api::OperationDoc diskJob(std::string description, std::string request = {}) {
  return {.tag = "disks",
          .description = std::move(description),
          .request = std::move(request),
          .status = 202,
          .response = "Job"};
}

api::OperationDoc upload(std::string description, nlohmann::ordered_json extensions, long long maxBytes) {
  return {.tag = "media",
          .description = std::move(description),
          .request = "Upload",
          .status = 201,
          .response = "Media",
          .transport = api::Transport::Multipart,
          .hints = {{"upload", {{"field", "file"}, {"extensions", std::move(extensions)}, {"maxBytes", maxBytes}}}}};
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
      {{"GET", "/images", "listImages", Access::User},
       {.tag = "images",
        .description = "Lists the image keys accepted by createVM: catalog keys and \"media:<id>\" for uploaded disk "
                       "images.",
        .response = "text[]"}},
      {{"GET", "/media", "listMedia", Access::User},
       {.tag = "media", .description = "Lists ISO media and uploaded disk images.", .response = "[Media]"}},
      {{"POST", "/media", "createMedia", Access::Admin, false, kMediaChanged},
       {.tag = "media",
        .description = "Creates an empty disk image of the given size in GiB.",
        .request = "CreateMediaRequest",
        .status = 201,
        .response = "Media"}},
      {{"POST", "/media/iso", "uploadISO", Access::Admin, kMayBlock, kMediaChanged, kUploadBody},
       upload("Uploads an ISO (multipart form field \"file\", name ending .iso, at most 10 GiB).", {".iso"},
              10737418240LL)},
      {{"POST", "/media/image", "uploadImage", Access::Admin, kMayBlock, kMediaChanged, kUploadBody},
       upload("Uploads a disk image (multipart form field \"file\", name ending .qcow2 or .img, at most 64 GiB).",
              {".qcow2", ".img"}, 68719476736LL)},
      {{"DELETE", "/media/{id}", "deleteMedia", Access::Admin, false, kMediaChanged},
       {.tag = "media", .description = "Deletes a media item that no VM uses.", .status = 204}},
      {{"PATCH", "/vms/{id}/media", "updateMedia", Access::Admin},
       {.tag = "media",
        .description = "Sets a VM's attached ISO media and boot order.",
        .request = "MediaSettings",
        .response = "MediaSettings"}},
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
