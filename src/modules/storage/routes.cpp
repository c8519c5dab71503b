/*
 * Publishes the HTTP operations on VM disks, the schemas that document them, and two state texts
 * for the domain registry. A disk change travels one path: the handler reads the body, the path or
 * both into DiskParams, settles the disk id, and submit queues a job that carries the result as a
 * DiskChange, so the handlers themselves change no disk. The two reads query the engine while the
 * request waits. allDisks feeds both the paged listing and the "disks" domain, so both show the
 * same entries in the same form.
 */
#include "modules/storage/routes.h"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/docs.h"
#include "api/domains.h"
#include "api/errors.h"
#include "api/job_submit.h"
#include "api/json_io.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "engine/engine.h"
#include "modules/storage/disks.h"
#include "modules/storage/payloads.h"

namespace kiln::modules::storage {

namespace {

using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using api::Access;
using api::Request;
using api::Response;
namespace docs = api::docs;

using api::kMayBlock;

// Serves both as the text of the answer and as the documented 400 note, so the two cannot drift
// apart.
constexpr std::string_view kInvalidSettings = "invalid disk settings";

// Adds the schemas that operations refer to by name, stopping at the first failure. A name such as
// "DiskPage" in registerRoutes has to match the one given here exactly.
Status registerSchemas(api::Operations& ops) {
  using docs::boolean;
  using docs::integer;
  using docs::object;
  using docs::str;
  // These are the same four keys that paramsFrom lets through. A key added in only one of the two
  // places would be documented but refused, or accepted but undocumented.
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
  // Refers to DiskView by name, and describes the object that listDisks writes by hand, so a
  // change to the keys there has to be matched in the documentation.
  KILN_TRY(ops.addSchema("DiskPage", docs::page("DiskView", "One page of disks.")));
  KILN_TRY(ops.addSchema("StorageStats", object("Disk store space.", {{"path", str("Store path.")},
                                                                      {"total_bytes", integer("Total.")},
                                                                      {"free_bytes", integer("Free.")},
                                                                      {"used_bytes", integer("Used.")},
                                                                      {"disks_bytes", integer("Used by disks.")},
                                                                      {"disk_count", integer("Disks.")},
                                                                      {"media_bytes", integer("Used by the media library.")},
                                                                      {"images_bytes", integer("Used by cached catalog images.")}})));
  return {};
}

// Fills in what the five disk changes share: status 202 and a "Job" response, because the request
// ends once the work is queued and the outcome belongs to the job. An empty `request` leaves the
// body undocumented, as for removeDisk and wipeDisk.
api::OperationDoc diskJob(std::string description, std::string request = {}, std::vector<api::ErrorNote> errors = {}) {
  return {.tag = "disks",
          .description = std::move(description),
          .request = std::move(request),
          .status = 202,
          .response = "Job",
          .errors = std::move(errors)};
}

// A disk change from a request body; nullopt when unreadable (unknown keys
// included).
std::optional<DiskParams> paramsFrom(const Request& req) {
  auto body = api::readJSON(req, {"image_id", "id", "name", "size_gib"});
  if (!body) return std::nullopt;
  // Wrapping the body gives it the shape DiskChange::fromFields decodes: {"size_gib": 20} becomes
  // {"disk": {"size_gib": 20}}. Settings it refuses thus end in a 400 before any job exists.
  auto c = DiskChange::fromFields(jobs::Fields{{"disk", std::move(*body)}});
  if (!c) return std::nullopt;
  return c->disk;
}

// The job's target is the VM id from the path, and `p` goes into it as given. Callers therefore
// have to settle p.id first, because nothing after this point looks at the {disk} part of the
// path.
Response submit(const api::ResourceDeps& deps, const Request& req, std::string_view action, const DiskParams& p) {
  return api::submitJob(deps.queue.get(), req,
                        jobs::request(std::string(action), req.decodedParam("id"), DiskChange{p}));
}

// The whole listing in its JSON form.
Result<OrderedJson> allDisks(const engine::Engine& e) {
  // An ordered_json keeps keys in insertion order, where plain json would sort them by name.
  OrderedJson list = OrderedJson::array();
  for (const auto& d : KILN_TRY(ListDisks(e))) list.push_back(toJSON(d));
  return list;
}

Response listDisks(const api::ResourceDeps& deps, Request& req) {
  // Bad page parameters are answered before the disks are listed, so they cost no listing.
  auto params = api::pageParams(req);
  if (!params) return api::errorResponse(400, params.error().message());
  auto all = allDisks(*deps.engine);
  if (!all) return api::errorResponse(req, all.error());
  // The page is cut from the positions of the listing, so that each disk
  // keeps its keys in their documented order.
  json positions = json::array();
  for (size_t i = 0; i < all->size(); ++i) positions.push_back(i);
  // With 30 disks, page 2 at 25 per page comes back as the positions 25 to 29, which the loop
  // below turns into the disks themselves. `page` is const, and reading an absent key of a const
  // json is undefined, so paginate has to supply all five keys read here.
  const json page = api::paginate(positions, *params);
  OrderedJson items = OrderedJson::array();
  for (const auto& i : page["items"]) items.push_back((*all)[i.get<size_t>()]);
  return api::writeOrderedJSON(200, OrderedJson{{"items", std::move(items)},
                                                {"page", page["page"]},
                                                {"page_size", page["page_size"]},
                                                {"total", page["total"]},
                                                {"total_pages", page["total_pages"]}});
}

Response diskStorage(const api::ResourceDeps& deps, Request& req) {
  auto stats = ReadStorageStats(*deps.engine);
  if (!stats) return api::errorResponse(req, stats.error());
  return api::writeOrderedJSON(200, toJSON(*stats));
}

}  // namespace

Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps) {
  KILN_TRY(registerSchemas(ops));
  // A change of the disk the path names, with the settings of the body.
  auto withBody = [&deps](std::string_view action, bool onPath) {
    // The handler outlives this call, so it copies `action` and `onPath`. `action` is only a view,
    // so its text has to live as long as the handler; the calls below pass named constants.
    return api::Handler([&deps, action, onPath](Request& req) {
      auto p = paramsFrom(req);
      if (!p) return api::errorResponse(400, kInvalidSettings);
      // The disk in the path wins over an id in the body: a PATCH on /vms/7/disks/data1 whose body
      // says "data2" acts on data1. addDisk has no {disk} in its path and keeps the id from the
      // body.
      if (onPath) p->id = req.decodedParam("disk");
      return submit(deps, req, action, *p);
    });
  };
  auto onDisk = [&deps](std::string_view action) {
    return api::Handler([&deps, action](Request& req) {
      // Removing and wiping need nothing but the id, so the body is not parsed here and the other
      // settings keep their defaults.
      return submit(deps, req, action, DiskParams{.id = req.decodedParam("disk")});
    });
  };
  // Each entry joins a route and its access level, the documentation, and the handler. The changes
  // ask for Access::Admin, the two reads for Access::User.
  const std::vector<api::Operation> list = {
      {{"POST", "/vms/{id}/disks", "addDisk", Access::Admin},
       diskJob("Adds a data disk to a VM, empty or made from an uploaded disk image (size in GiB).", "DiskParams",
               {{400, std::string(kInvalidSettings)}}),
       withBody(kAddDisk, false)},
      {{"PATCH", "/vms/{id}/disks/{disk}", "growDisk", Access::Admin},
       diskJob("Grows a VM disk to a larger size in GiB; disks never shrink.", "DiskParams",
               {{400, std::string(kInvalidSettings)}}),
       withBody(kGrowDisk, true)},
      {{"DELETE", "/vms/{id}/disks/{disk}", "removeDisk", Access::Admin},
       diskJob("Removes a data disk from a VM and deletes its file."), onDisk(kRemoveDisk)},
      {{"POST", "/vms/{id}/disks/{disk}/wipe", "wipeDisk", Access::Admin},
       diskJob("Replaces a VM disk's content with an empty disk of the same size. The data is lost."),
       onDisk(kWipeDisk)},
      {{"POST", "/vms/{id}/disks/{disk}/replace", "replaceDisk", Access::Admin},
       diskJob("Replaces a VM's boot disk with a copy of a disk image; {disk} must be \"disk\".", "DiskParams",
               {{400, "\"select a disk image\" without image_id, \"only the boot disk can be replaced\" for any "
                      "{disk} other than \"disk\""}}),
       [&deps](Request& req) {
         // Replacing makes two demands that withBody does not check: an image to copy from, and
         // the boot disk as the target. The image is checked first, so a request that fails both
         // is told to select an image.
         auto p = paramsFrom(req);
         if (!p) return api::errorResponse(400, kInvalidSettings);
         if (p->image_id.empty()) return api::errorResponse(400, "select a disk image");
         if (req.decodedParam("disk") != kBootDiskID) {
           return api::errorResponse(400, "only the boot disk can be replaced");
         }
         // Overwrites any id from the body, so the job targets the disk that was just checked.
         p->id = std::string(kBootDiskID);
         return submit(deps, req, kReplaceDisk, *p);
       }},
      {{"GET", "/disks", "listDisks", Access::User, kMayBlock},
       {.tag = "disks",
        .description = "Lists every disk file with the VM it belongs to, one page at a time.",
        .response = "DiskPage",
        .query = {{"page", {{"type", "integer"}, {"minimum", 1}, {"default", 1}}, "Page number."},
                  {"page_size", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 25}},
                   "Items per page."}}},
       [&deps](Request& req) { return listDisks(deps, req); }},
      {{"GET", "/disks/stats", "diskStorage", Access::User, kMayBlock},
       {.tag = "disks", .description = "Returns the free and used space of the disk store.",
        .response = "StorageStats"},
       [&deps](Request& req) { return diskStorage(deps, req); }},
  };
  // Stops at the first failure; nothing here takes back the operations added before it.
  for (const auto& op : list) KILN_TRY(ops.add(op));
  return {};
}

Status registerDomains(api::Domains& domains, const api::ResourceDeps& deps) {
  // The whole listing, not one page of it: a change on any page counts.
  KILN_TRY(domains.add({"disks", [&deps](const Context&, api::ResourceHub&) -> Result<std::string> {
                          // The text depends on the order ListDisks returns as well as on the
                          // disks, so the same disks in another order give a different text.
                          return KILN_TRY(allDisks(*deps.engine)).dump();
                        }}));
  // Built by the same two calls as the diskStorage answer, so both describe the same figures.
  return domains.add({"storage", [&deps](const Context&, api::ResourceHub&) -> Result<std::string> {
                        return toJSON(KILN_TRY(ReadStorageStats(*deps.engine))).dump();
                      }});
}

}  // namespace kiln::modules::storage
