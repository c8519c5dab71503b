/*
 * Answers the API's requests about VMs, their guests, catalog images, the host and jobs. Reads go
 * to the engine or the job service and their results are turned into JSON. Changes to a VM and
 * catalog downloads are checked for shape and queued as jobs, while a catalog image is deleted
 * within the request itself. The two functions at the end bind the handlers to operation ids, one
 * shared copy of the dependencies per map, and place a briefly kept copy of the VM list in front
 * of its handler.
 */
#include "api/resource_handlers.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/job_submit.h"
#include "api/json_io.h"
#include "api/static_files.h"
#include "auth/accounts.h"
#include "engine/engine.h"
#include "image/image.h"
#include "jobs/job.h"
#include "jobs/service.h"
#include "model/json.h"
#include "modules/vm/actions.h"
#include "modules/vm/payloads.h"
#include "storage/storage.h"

namespace kiln::api {

namespace {

using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Depending on the route, this parameter names a VM or a catalog image; the catalog handlers use
// this helper and onTarget too.
std::string target(const Request& req) { return req.decodedParam("id"); }

// A request for an action on the route's VM that takes no payload.
jobs::Request onTarget(std::string_view action, const Request& req) {
  return jobs::request(std::string(action), target(req), jobs::NoPayload{});
}

// Reads the optional {"force"} body of the reboot route; nullopt
// when a body is present but unreadable.
std::optional<bool> optionalForce(const Request& req) {
  if (!req.hasBody()) return false;
  auto body = readJSON(req, {"force"});
  if (!body) return std::nullopt;
  auto it = body->find("force");
  // An explicit null counts as absent. So {"force": null} and {} give false, {"force": true} gives
  // true, and {"force": "yes"} gives nullopt, which rebootVM answers with 400.
  if (it == body->end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The keys of a VM creation request and of its nested records.
const std::initializer_list<std::string_view> kCreateVMKeys = {
    "isos",    "boot_order", "name",        "image", "cpus",     "memory_mib", "disk_size_gib", "network",
    "addresses", "gateway",  "nameservers", "tags",  "autostart", "disks",     "interfaces",    "guest_setup"};
const std::initializer_list<std::string_view> kGuestSetupKeys = {
    "provisioner", "mode", "hostname", "addresses", "gateway", "nameservers", "files"};

// Every element of the array `key` of `object` (when present) has only
// `known` keys.
bool nestedKeysKnown(const json& object, const char* key, std::initializer_list<std::string_view> known) {
  auto it = object.find(key);
  // A value of another type passes: this check only looks for stray keys inside arrays, and the
  // callers go on to convert the whole body with fromFields.
  if (it == object.end() || !it->is_array()) return true;
  for (const auto& item : *it) {
    if (!item.is_object() || !rejectUnknownKeys(item, known)) return false;
  }
  return true;
}

// Covers what the top-level key list in createVM does not: the records nested in the body. A disk
// such as {"name": "data", "size": 10} is refused here, because the known key is "size_gib".
bool createBodyReadable(const json& body) {
  if (!nestedKeysKnown(body, "disks", {"name", "size_gib"})) return false;
  if (!nestedKeysKnown(body, "interfaces", {"id", "network", "mac"})) return false;
  if (auto it = body.find("guest_setup"); it != body.end() && !it->is_null()) {
    // Only the success of the conversion matters here; the converted value is dropped, and
    // createVM builds its payload from the body again.
    if (!model::fromJSON<model::GuestSetup>(OrderedJson(*it), true)) return false;
  }
  return true;
}

// Both forms of a VM view end here, so the list and the single VM have the same fields in the same
// order.
OrderedJson viewJSON(const model::VMManifest& m, std::string_view phase, int64_t pid, int64_t bootTime) {
  return OrderedJson{{"manifest", model::toJSON(m)}, {"phase", phase}, {"pid", pid}, {"boot_time", bootTime}};
}

OrderedJson viewJSON(const engine::VMView& v) { return viewJSON(v.manifest, v.phase, v.pid, v.boot_time); }

OrderedJson guestSetupJSON(const engine::GuestSetupView& v) {
  OrderedJson files = OrderedJson::array();
  for (const auto& f : v.files) files.push_back(model::toJSON(f));
  OrderedJson provisioning = OrderedJson::array();
  for (const auto& c : v.provisioning) provisioning.push_back(model::toJSON(c));
  return OrderedJson{{"provisioner", v.provisioner}, {"mode", v.mode},         {"hostname", v.hostname},
                     {"addresses", v.addresses},     {"gateway", v.gateway},   {"nameservers", v.nameservers},
                     {"files", std::move(files)},    {"provisioning", std::move(provisioning)}};
}

// A job-submitting route on a VM that takes no body.
Response vmAction(const ResourceDeps& deps, const Request& req, std::string_view action) {
  // The VM is not looked up first: the id goes into the job as the route gives it.
  return submitJob(deps.queue.get(), req, onTarget(action, req));
}

// The list listJobs checks its state parameter against. The size is written out, so raise it
// together with a new entry; one entry too many does not compile.
constexpr std::array<std::string_view, 8> kJobStates = {"",        "all",     "active",    "completed",
                                                        "pending", "running", "succeeded", "failed"};

}  // namespace

// The API reaches this through VMListCache, while resourceDomains calls it directly, so the hub's
// snapshots are not taken from the kept copy.
Response listVMs(const ResourceDeps& deps, Request& req) {
  auto views = deps.engine->ListVMs(req.ctx);
  if (!views) return errorResponse(req, views.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& v : *views) out.push_back(viewJSON(v));
  return writeOrderedJSON(200, out);
}

Response getVM(const ResourceDeps& deps, Request& req) {
  // Asked first so that an id the engine can't resolve gets the engine's own error. The listing is
  // then searched by the manifest's ID, since the list's view is the one used here for the boot
  // time.
  auto status = deps.engine->StatusVM(target(req));
  if (!status) return errorResponse(req, status.error());
  auto views = deps.engine->ListVMs(req.ctx);
  if (!views) return errorResponse(req, views.error());
  for (const auto& v : *views) {
    if (v.manifest.ID == status->manifest.ID) return writeOrderedJSON(200, viewJSON(v));
  }
  // Reached when the listing does not hold the VM, for instance because it went away between the
  // two calls. The status still answers, with a boot time of 0.
  return writeOrderedJSON(200, viewJSON(status->manifest, status->phase, status->pid, 0));
}

Response createVM(const ResourceDeps& deps, Request& req) {
  auto body = readJSON(req, kCreateVMKeys);
  // The order matters: readJSON may give no value, and createBodyReadable dereferences it.
  if (!body || !createBodyReadable(*body)) return errorResponse(400, "invalid request");
  std::string name;
  // A name that is absent or not a string leaves the job's target empty; the body itself goes on
  // to the conversion below unchanged.
  if (auto it = body->find("name"); it != body->end() && it->is_string()) name = it->get<std::string>();
  // The payload expects the request's fields under "vm", so a body of {"name": "web", "cpus": 2}
  // is converted as {"vm": {"name": "web", "cpus": 2}}.
  auto p = modules::vm::CreateVM::fromFields(jobs::Fields{{"vm", jobs::Fields(*body)}});
  if (!p) return errorResponse(400, "invalid request");

  // The SSH keys are looked up by the caller's user id, so a request without a principal has to
  // stop before the next line reads it.
  if (!req.principal) return errorResponse(401, "unauthorized");
  auto keys = deps.accounts->ListSSHKeys(req.ctx, req.principal->userId);
  if (!keys) return errorResponse(req, keys.error());
  // The public keys are added to the payload as they stand at the time of the request. They come
  // from the account, as the body has no accepted key for them.
  for (const auto& k : *keys) p->sshKeys.push_back(k.PublicKey);
  return submitJob(deps.queue.get(), req, jobs::request(std::string(modules::vm::kCreate), name, *p));
}

Response startVM(const ResourceDeps& deps, Request& req) { return vmAction(deps, req, modules::vm::kStart); }
Response stopVM(const ResourceDeps& deps, Request& req) { return vmAction(deps, req, "vm.stop"); }
Response shutdownVM(const ResourceDeps& deps, Request& req) { return vmAction(deps, req, "vm.shutdown"); }
Response deleteVM(const ResourceDeps& deps, Request& req) { return vmAction(deps, req, "vm.delete"); }

Response rebootVM(const ResourceDeps& deps, Request& req) {
  auto force = optionalForce(req);
  // This tests whether the body was readable, not the flag: an optional holding false passes, and
  // its value goes into the payload.
  if (!force) return errorResponse(400, "invalid request");
  return submitJob(deps.queue.get(), req, jobs::request("vm.reboot", target(req), modules::vm::Reboot{*force}));
}

Response previewVM(const ResourceDeps& deps, Request& req) {
  // Resolving the VM first keeps an unknown VM apart from a VM without a picture, and the path is
  // built from the manifest's ID instead of the route's text.
  auto status = deps.engine->StatusVM(target(req));
  if (!status) return errorResponse(req, status.error());
  const std::string path = deps.engine->Runtime().previewPath(status->manifest.ID);
  auto content = storage::ReadFile(path);
  // No screenshot taken yet, or none readable: either way there is nothing
  // to show, which is not a failure of the server.
  if (!content) return errorResponse(404, "preview unavailable");
  struct stat st {};
  // The picture has been read by now, so a failure here, such as the file being removed in
  // between, is reported as an error and not as a missing preview.
  if (::stat(path.c_str(), &st) != 0) return errorResponse(req, Error::fromErrno(errno, "inspect preview"));
  // The sum is in nanoseconds, so the fraction of the second survives. A file time of 1700000000 s
  // and 250000000 ns gives 1700000000250 in the captured-at header, which is in milliseconds.
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  StaticFile file{std::move(*content),
                  std::chrono::system_clock::time_point(
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(since))};
  Response r = serveFile(req, "preview.png", file, "image/png");
  // The address of a preview stays the same while the picture behind it changes, so clients are
  // told not to keep one.
  r.setHeader("Cache-Control", "no-store");
  r.setHeader("X-Preview-Captured-At",
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
  return r;
}

namespace {

// The guest agent's details in their API form; empty details are left out.
void putGuestAgentInfo(OrderedJson& out, const vm::GuestAgentInfo& info) {
  // The version is written even when empty, unlike the details after it.
  out["version"] = info.Version;
  if (!info.Hostname.empty()) out["hostname"] = info.Hostname;
  if (info.OS) {
    OrderedJson os = OrderedJson::object();
    // The table points into `info` and copies nothing, so it must not outlive this call. Its order
    // is the order of the keys in the answer, as OrderedJson keeps insertion order.
    const std::pair<const char*, const std::string*> fields[] = {
        {"id", &info.OS->ID},
        {"name", &info.OS->Name},
        {"pretty_name", &info.OS->PrettyName},
        {"version", &info.OS->Version},
        {"version_id", &info.OS->VersionID},
        {"kernel_release", &info.OS->KernelRelease},
        {"kernel_version", &info.OS->KernelVersion},
        {"machine", &info.OS->Machine},
    };
    for (const auto& [key, value] : fields) {
      if (!value->empty()) os[key] = *value;
    }
    // Written whenever the agent gave OS details, so "os" is an empty object if all their fields
    // are empty.
    out["os"] = std::move(os);
  }
  if (!info.Interfaces.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& iface : info.Interfaces) {
      OrderedJson item{{"name", iface.Name}};
      if (!iface.HardwareAddress.empty()) item["hardware_address"] = iface.HardwareAddress;
      if (!iface.IPAddresses.empty()) {
        OrderedJson addrs = OrderedJson::array();
        for (const auto& a : iface.IPAddresses) {
          addrs.push_back(OrderedJson{{"address", a.Address}, {"type", a.Type}, {"prefix", a.Prefix}});
        }
        item["ip_addresses"] = std::move(addrs);
      }
      list.push_back(std::move(item));
    }
    out["interfaces"] = std::move(list);
  }
  if (!info.Filesystems.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& fs : info.Filesystems) {
      // The sizes are written as they are, zero included; only an empty list of filesystems is
      // left out.
      list.push_back(OrderedJson{{"name", fs.Name},
                                 {"mountpoint", fs.Mountpoint},
                                 {"type", fs.Type},
                                 {"total_bytes", fs.TotalBytes},
                                 {"used_bytes", fs.UsedBytes}});
    }
    out["filesystems"] = std::move(list);
  }
}

}  // namespace

Response vmGuestAgent(const ResourceDeps& deps, Request& req) {
  auto status = deps.engine->StatusVM(target(req));
  if (!status) return errorResponse(req, status.error());
  // The VM was resolved above, so an unknown one has already been answered with its own error and
  // can't be mistaken for a silent agent.
  auto info = deps.engine->GuestAgent(req.ctx, status->manifest.ID);
  if (!info) {
    // A silent agent is an answer about the guest, not a failure.
    if (info.error().is(&vm::kGuestAgentUnavailable)) return writeOrderedJSON(200, OrderedJson{{"available", false}});
    return errorResponse(req, info.error());
  }
  // "available" is present in both 200 answers, so clients can test it before they look for any
  // detail.
  OrderedJson out{{"available", true}};
  putGuestAgentInfo(out, *info);
  return writeOrderedJSON(200, out);
}

Response getGuestSetup(const ResourceDeps& deps, Request& req) {
  auto view = deps.engine->GuestSetup(target(req));
  if (!view) return errorResponse(req, view.error());
  return writeOrderedJSON(200, guestSetupJSON(*view));
}

Response updateGuestSetup(const ResourceDeps& deps, Request& req) {
  auto body = readJSON(req, kGuestSetupKeys);
  // Two levels are checked: readJSON gets the keys of the record, and nestedKeysKnown those of
  // each entry in "files".
  if (!body || !nestedKeysKnown(*body, "files", {"name", "content"})) return errorResponse(400, "invalid guest setup");
  // The body is the bare guest setup, while the payload expects it under "guest_setup", hence the
  // wrapping.
  auto p = modules::vm::SetGuestSetup::fromFields(jobs::Fields{{"guest_setup", jobs::Fields(*body)}});
  if (!p) return errorResponse(400, "invalid guest setup");
  return submitJob(deps.queue.get(), req, jobs::request("vm.guest-setup", target(req), *p));
}

Response listJobs(const ResourceDeps& deps, Request& req) {
  jobs::PageOptions opts;
  opts.State = req.queryValue("state").value_or("");
  // Parameters are checked before the job store is looked at, so an unknown state or bad page
  // values get their error even when there is no store.
  if (std::ranges::find(kJobStates, std::string_view(opts.State)) == kJobStates.end()) {
    return errorResponse(400, "invalid job state");
  }
  opts.Search = req.queryValue("search").value_or("");
  opts.Focus = req.queryValue("focus").value_or("");
  auto params = pageParams(req);
  if (!params) return errorResponse(req, params.error());
  opts.Page = static_cast<int>(params->page);
  opts.PageSize = static_cast<int>(params->pageSize);
  if (!deps.jobService) return errorResponse(503, "job store unavailable");
  auto page = deps.jobService->PublicPage(req.ctx, opts);
  if (!page) {
    // The job list is served from its own store, which may be busy with
    // the job runner: any failure to read it is one to retry, whatever its
    // kind, and its details stay in the log.
    req.ctx.logger().error("list jobs", {{"error", page.error()}});
    return errorResponse(503, "job store unavailable");
  }
  json items = json::array();
  // jobs::toJSON gives text; without parsing, each item would appear as a quoted string. The plain
  // json type sorts keys, so a job's keys can come in another order here than from getJob, which
  // sends the text as it is.
  for (const auto& job : page->Items) items.push_back(json::parse(jobs::toJSON(job)));
  return writeJSON(200, json{{"items", std::move(items)},
                             {"page", page->PageNo},
                             {"page_size", page->PageSize},
                             {"total", page->Total},
                             {"total_pages", page->TotalPages}});
}

Response getJob(const ResourceDeps& deps, Request& req) {
  // Without a job service a single job is answered with the same 404 as a missing one, whereas
  // listJobs answers 503.
  if (!deps.jobService) return errorResponse(404, "job unavailable");
  auto job = deps.jobService->Get(req.ctx, req.decodedParam("id"));
  // One answer for a missing job, a private one and any failure to read it,
  // so that the answer never tells whether an internal job exists.
  if (!job || job->Private()) return errorResponse(404, "job unavailable");
  return jsonResponse(200, jobs::toJSON(*job));
}

// The request is not used, so the API and the hub's "catalog" domain get their body in the same
// way.
Response listCatalog(const ResourceDeps& deps, Request&) {
  OrderedJson out = OrderedJson::array();
  for (const auto& entry : deps.engine->Catalog()) out.push_back(image::toJSON(entry));
  return writeOrderedJSON(200, out);
}

Response downloadCatalogImage(const ResourceDeps& deps, Request& req) {
  return submitJob(deps.queue.get(), req, onTarget("catalog.download", req));
}

Response deleteCatalogImage(const ResourceDeps& deps, Request& req) {
  // No job is queued: the engine deletes the image before the answer goes out, and success is a
  // 204 without a body.
  if (auto st = deps.engine->DeleteCatalogImage(target(req)); !st) return errorResponse(req, st.error());
  return Response{.status = 204};
}


Response hostInfo(const ResourceDeps&, Request&) {
  // Host is static and needs no dependencies; the unused parameters give this function the
  // signature the handler table requires.
  engine::HostInfo h = engine::Engine::Host();
  return writeOrderedJSON(200, OrderedJson{{"cpus", h.cpus}, {"memory_bytes", h.memory_bytes}});
}

namespace {

// The VM list is what every client polls, and building it reads every
// manifest and the state of every VM. The daemon answers from a copy made
// less than a second ago while no job has changed since: whatever the
// daemon itself changes shows at once, changes made by other processes (the
// command line, a VM that ends) within a second.
class VMListCache {
 public:
  Response get(const ResourceDeps& deps, Request& req) {
    // Read before listing: a job that changes during the listing makes the
    // copy stale at once.
    std::optional<std::uint64_t> changes;
    // Without a job service there is no change counter, so the copy is neither used nor stored and
    // each request builds the list.
    if (deps.jobService) changes = deps.jobService->localChanges();
    // Taken before the listing, so the copy's age counts from the start of the work: after a
    // listing of 300 ms it is served for about 700 ms more.
    auto now = std::chrono::steady_clock::now();
    if (changes) {
      std::lock_guard lock(mu_);
      if (kept_ && changes_ == *changes && now - at_ < kFresh) return *kept_;
    }
    // The lock is not held during the listing, so a slow one does not block other requests.
    // Several that find the copy stale may list at the same time, and the last to finish leaves
    // its result.
    Response res = listVMs(deps, req);
    // Errors are not kept, so the next request tries again instead of repeating a failure for up
    // to a second.
    if (changes && res.status == 200) {
      std::lock_guard lock(mu_);
      kept_ = res;
      // The count read before the listing is stored, not the present one. If it was 7 and a job
      // moved it to 8 meanwhile, the next request sees 8, finds 7 here and lists again.
      changes_ = *changes;
      at_ = now;
    }
    return res;
  }

 private:
  static constexpr auto kFresh = std::chrono::seconds(1);
  std::mutex mu_;
  std::optional<Response> kept_;
  std::uint64_t changes_ = 0;
  std::chrono::steady_clock::time_point at_;
};

}  // namespace

std::map<std::string, Handler, std::less<>> resourceHandlers(ResourceDeps deps) {
  // The handlers share ownership of this copy, so it lives as long as any of them and doesn't
  // depend on the caller's object.
  auto shared = std::make_shared<const ResourceDeps>(std::move(deps));
  using Fn = Response (*)(const ResourceDeps&, Request&);
  // listVMs is served through its copy below.
  const std::pair<const char*, Fn> table[] = {
      {"getVM", getVM},
      {"createVM", createVM},
      {"startVM", startVM},
      {"stopVM", stopVM},
      {"shutdownVM", shutdownVM},
      {"rebootVM", rebootVM},
      {"deleteVM", deleteVM},
      {"previewVM", previewVM},
      {"vmGuestAgent", vmGuestAgent},
      {"getGuestSetup", getGuestSetup},
      {"updateGuestSetup", updateGuestSetup},
      {"listCatalog", listCatalog},
      {"downloadCatalogImage", downloadCatalogImage},
      {"deleteCatalogImage", deleteCatalogImage},
      {"hostInfo", hostInfo},
  };
  std::map<std::string, Handler, std::less<>> out;
  for (const auto& [id, fn] : table) {
    // The function pointer is captured by value, because the table is gone once this function
    // returns.
    out[id] = [shared, fn](Request& req) { return fn(*shared, req); };
  }
  // The cache holds a mutex and can't be copied, so the handler keeps it by shared pointer and
  // copies of the handler use the same kept list. Each call of resourceHandlers makes a cache of
  // its own.
  auto vmList = std::make_shared<VMListCache>();
  out["listVMs"] = [shared, vmList](Request& req) { return vmList->get(*shared, req); };
  return out;
}

std::map<std::string, Handler, std::less<>> jobHandlers(ResourceDeps deps) {
  // The job service may be null here: both handlers test for it on each request, so the routes can
  // be registered without a job store.
  auto shared = std::make_shared<const ResourceDeps>(std::move(deps));
  return {
      {"listJobs", [shared](Request& req) { return listJobs(*shared, req); }},
      {"getJob", [shared](Request& req) { return getJob(*shared, req); }},
  };
}

}  // namespace kiln::api
