#include "modules/media/module.h"

#include "api/docs.h"
#include "api/operations.h"

namespace kiln::modules::media {

namespace {

using api::Access;
namespace docs = api::docs;

using api::kMayBlock;
// Uploaded media show in the disk, storage and VM views.
constexpr std::string_view kMediaChanged[] = {"media", "disks", "storage", "vms"};
// The largest uploads: an ISO and a disk image. Their bodies stream to
// disk (never held in memory), bounded by these, not by the JSON limit.
constexpr size_t kISOLimit = 10737418240ULL;
constexpr size_t kImageLimit = 68719476736ULL;

Status registerSchemas(api::Operations& ops) {
  using docs::boolean;
  using docs::integer;
  using docs::object;
  using docs::str;
  using docs::strList;
  using docs::with;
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

api::OperationDoc upload(std::string description, nlohmann::ordered_json extensions, size_t maxBytes) {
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
      {{"POST", "/media/iso", "uploadISO", Access::Admin, kMayBlock, kMediaChanged, kISOLimit, true},
       upload("Uploads an ISO (multipart form field \"file\", name ending .iso, at most 10 GiB).", {".iso"},
              kISOLimit)},
      {{"POST", "/media/image", "uploadImage", Access::Admin, kMayBlock, kMediaChanged, kImageLimit, true},
       upload("Uploads a disk image (multipart form field \"file\", name ending .qcow2 or .img, at most 64 GiB).",
              {".qcow2", ".img"}, kImageLimit)},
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
      .name = "media",
      .routes = registerRoutes,
  };
  return m;
}

}  // namespace kiln::modules::media
