/*
 * Serves the HTTP API of VMs and the image catalog. Reads ask the Engine during the request, while
 * changes to VMs are submitted as jobs and answered with the job; deleting a catalog image is done
 * directly. Guest file contents and raw documents pass through one role check before they reach a
 * response. The VM list is answered from a short-lived cache. registerRoutes joins handlers,
 * access levels and documentation, and registerDomains supplies the snapshots that tell watching
 * clients of changes. Handlers keep a reference to the ResourceDeps, which must outlive them.
 */
#include "modules/vm/routes.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/docs.h"
#include "api/domains.h"
#include "api/errors.h"
#include "api/job_submit.h"
#include "api/json_io.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "api/static_files.h"
#include "auth/accounts.h"
#include "core/text.h"
#include "engine/engine.h"
#include "image/image.h"
#include "jobs/service.h"
#include "model/json.h"
#include "modules/vm/actions.h"
#include "modules/vm/payloads.h"
#include "platform/files.h"
#include "storage/storage.h"
#include "vm/guest_agent.h"

namespace kiln::modules::vm {

namespace {

using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using api::Access;
using api::Request;
using api::ResourceDeps;
using api::Response;
namespace docs = api::docs;

using api::kMayBlock;

// The decoded {id} part of the path, as the client sent it. For a VM it may be an id or a name,
// and on the catalog routes it is a catalog key; callers that need the id resolve it through
// StatusVM.
std::string target(const Request& req) { return req.decodedParam("id"); }

// A request for an action on the route's VM that takes no payload.
jobs::Request onTarget(std::string_view action, const Request& req) {
  // The VM is not looked up here, so the job receives the id or name from the path unchanged.
  return jobs::request(std::string(action), target(req), jobs::NoPayload{});
}

// Reads the optional {"force"} body of the reboot route; nullopt
// when a body is present but unreadable.
std::optional<bool> optionalForce(const Request& req) {
  // Three outcomes: no body, {} or {"force": null} give false; {"force": true} gives true;
  // {"force": 1} gives nullopt, since a number is not taken as a boolean.
  if (!req.hasBody()) return false;
  auto body = api::readJSON(req, {"force"});
  if (!body) return std::nullopt;
  auto it = body->find("force");
  if (it == body->end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The keys of a VM creation request and of its nested records.
const std::initializer_list<std::string_view> kCreateVMKeys = {
    "isos",      "boot_order", "name",        "image", "cpus",      "memory_mib", "disk_size_gib", "network",
    "addresses", "gateway",    "nameservers", "tags",  "autostart", "disks",      "interfaces",    "guest_setup"};
// These are the keys guestSetupFrom reads. A key added there must be added here as well, or the
// route refuses requests that use it.
const std::initializer_list<std::string_view> kGuestSetupKeys = {
    "provisioner", "mode", "hostname", "addresses", "gateway", "nameservers", "files"};

// Every element of the array `key` of `object` (when present) is an object
// with only `known` keys.
Status nestedKeysKnown(const json& object, const char* key, std::initializer_list<std::string_view> known) {
  // A missing key or a value that is not an array passes here, because this function judges only
  // the elements; the type of the value itself is left to the decoding that follows.
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return {};
  for (const auto& item : *it) {
    // For example, "disks": [3] fails here with the name of the list, before the element is
    // searched for unknown keys.
    if (!item.is_object()) return failf("json: cannot decode field {}", quote(key));
    KILN_TRY(api::rejectUnknownKeys(item, known));
  }
  return {};
}

// Whether the caller may read what a guest setup's files and raw document
// say (they may hold secrets, such as a password in cloud-init user data):
// administrators only; viewers see which files exist.
bool readsGuestContent(const Request& req) { return req.principal && req.principal->role == api::kRoleAdmin; }

// A manifest in its API form; without guest content for a caller who may
// not read it.
OrderedJson manifestJSON(const model::VMManifest& m, bool guestContent) {
  // Builds the full form first and then removes what the caller may not read. A new manifest field
  // that holds guest content has to be removed here too, or viewers will receive it.
  OrderedJson out = model::toJSON(m);
  if (guestContent) return out;
  auto setup = out.find("guest_setup");
  // A manifest without a guest setup has nothing to hide and is returned as it is.
  if (setup == out.end() || !setup->is_object()) return out;
  setup->erase("raw");
  if (auto files = setup->find("files"); files != setup->end() && files->is_array()) {
    // Only the content goes; the entry stays, so a viewer still sees that the file exists and what
    // it is called.
    for (auto& f : *files) f.erase("content");
  }
  return out;
}

// The common form of a VM that loads. It takes the parts separately so that getVM can also build
// it from a status, which has no start time.
OrderedJson viewJSON(const model::VMManifest& m, std::string_view phase, int64_t pid, int64_t bootTime,
                     bool guestContent) {
  return OrderedJson{
      {"manifest", manifestJSON(m, guestContent)}, {"phase", phase}, {"pid", pid}, {"boot_time", bootTime}};
}

// Turns one list entry into its API form and chooses between the two shapes the VMView schema
// allows.
OrderedJson viewJSON(const engine::VMView& v, bool guestContent) {
  if (v.invalid()) {
    // Only the id and name are known of a manifest that did not load, so this branch writes just
    // those, adds the reason and the file, and has no guest content to filter.
    return OrderedJson{{"manifest", {{"id", v.manifest.ID}, {"name", v.manifest.Name}}},
                       {"phase", v.phase},
                       {"pid", v.pid},
                       {"boot_time", v.boot_time},
                       {"error", v.error},
                       {"file", v.file}};
  }
  return viewJSON(v.manifest, v.phase, v.pid, v.boot_time, guestContent);
}

// Unlike manifestJSON, this builds each file entry from scratch for a viewer: {"name": ...} and
// nothing else. What the image supports is sent to every caller.
OrderedJson guestSetupJSON(const engine::GuestSetupView& v, bool guestContent) {
  OrderedJson files = OrderedJson::array();
  for (const auto& f : v.files) {
    files.push_back(guestContent ? model::toJSON(f) : OrderedJson{{"name", f.Name}});
  }
  OrderedJson provisioning = OrderedJson::array();
  for (const auto& c : v.provisioning) provisioning.push_back(model::toJSON(c));
  return OrderedJson{{"provisioner", v.provisioner}, {"mode", v.mode},       {"hostname", v.hostname},
                     {"addresses", v.addresses},     {"gateway", v.gateway}, {"nameservers", v.nameservers},
                     {"files", std::move(files)},    {"provisioning", std::move(provisioning)}};
}

// The VM list in its API form.
Result<OrderedJson> vmListJSON(const ResourceDeps& deps, const Context& ctx, bool guestContent) {
  // An error here means the listing as a whole failed. A single bad manifest does not cause one;
  // it arrives as an entry marked invalid.
  auto views = KILN_TRY(deps.engine->ListVMs(ctx));
  OrderedJson out = OrderedJson::array();
  for (const auto& v : views) out.push_back(viewJSON(v, guestContent));
  return out;
}

// ---- handlers ----

Response listVMs(const ResourceDeps& deps, Request& req) {
  // Builds a new list for the caller's role. The route reaches it through VMListCache, which keeps
  // the answer only when its status is 200.
  auto list = vmListJSON(deps, req.ctx, readsGuestContent(req));
  if (!list) return api::errorResponse(req, list.error());
  return api::writeOrderedJSON(200, *list);
}

// Asks twice: StatusVM resolves an id or name and supplies the error for a VM that is unknown or
// does not load, and the listing then supplies the full view with the start time.
Response getVM(const ResourceDeps& deps, Request& req) {
  auto status = deps.engine->StatusVM(target(req));
  if (!status) return api::errorResponse(req, status.error());
  const bool guestContent = readsGuestContent(req);
  auto views = deps.engine->ListVMs(req.ctx);
  if (!views) return api::errorResponse(req, views.error());
  for (const auto& v : *views) {
    // Compared with the resolved id and not with the path, which may hold a name.
    if (v.manifest.ID == status->manifest.ID) return api::writeOrderedJSON(200, viewJSON(v, guestContent));
  }
  // Reached when the VM had a status but is not in the listing, for instance because it was
  // deleted between the two calls. The status still answers, with boot_time 0 for unknown.
  return api::writeOrderedJSON(200, viewJSON(status->manifest, status->phase, status->pid, 0, guestContent));
}

// Validates in steps and queues only at the end: the body must parse, its keys and types must fit,
// the settings must obey the Engine's rules, and the caller's SSH keys must be readable. A failure
// in any step submits no job.
Response createVM(const ResourceDeps& deps, Request& req) {
  auto body = api::readJSON(req);
  if (!body) return api::errorResponse(400, "invalid request");
  auto params = readCreateVMParams(*body);
  if (!params) return api::errorResponse(400, "invalid request");
  CreateVM p{.vm = std::move(*params)};
  // A VM that does not exist yet has no id, so its name serves as the job's target. It is copied
  // because p goes into the request as well.
  const std::string name = p.vm.name;
  // The job's own checks, before it is queued: their words.
  if (auto checked = engine::CheckCreateVMParams(p.vm); !checked) {
    // The steps before this answer with a fixed text; this one passes on the rule's own message,
    // so the client learns which setting was refused.
    return api::errorResponse(400, checked.error().message());
  }

  // Must come before the key lookup, which reads the user id through the principal.
  if (!req.principal) return api::errorResponse(req, Error("unauthorized", &kinds::kUnauthenticated));
  if (!deps.accounts) return api::errorResponse(503, "account store unavailable");
  // The keys are read now and travel in the payload. A key the caller adds while the job waits is
  // not in it.
  auto keys = deps.accounts->ListSSHKeys(req.ctx, req.principal->userId);
  if (!keys) return api::errorResponse(req, keys.error());
  for (const auto& k : *keys) p.sshKeys.push_back(k.PublicKey);
  return api::submitJob(deps.queue.get(), req, jobs::request(std::string(kCreate), name, p));
}

Response rebootVM(const ResourceDeps& deps, Request& req) {
  auto force = optionalForce(req);
  // Tests whether there is a value, not what it is: {"force": false} passes and asks for a reboot
  // through the guest, while only an unreadable body is refused.
  if (!force) return api::errorResponse(400, "invalid request");
  return api::submitJob(deps.queue.get(), req, jobs::request("vm.reboot", target(req), Reboot{*force}));
}

// Serves the stored screenshot file and takes no new one. StatusVM runs first, so an unknown VM
// gets its own error and not the missing preview's.
Response previewVM(const ResourceDeps& deps, Request& req) {
  auto status = deps.engine->StatusVM(target(req));
  if (!status) return api::errorResponse(req, status.error());
  // Built from the manifest's id and not from the path parameter, so a request by name finds the
  // same file.
  const std::string path = deps.engine->Runtime().previewPath(status->manifest.ID);
  auto content = storage::ReadFile(path);
  // No screenshot taken yet, or none readable: either way there is nothing
  // to show, which is not a failure of the server.
  if (!content) return api::errorResponse(404, "preview unavailable");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return api::errorResponse(req, Error::fromErrno(errno, "inspect preview"));
  // The file's modification time stands for the capture time. It is used twice: as the file's time
  // for serveFile, which the conditional request is answered from, and in the header below.
  const auto since = std::chrono::nanoseconds(platform::fileTimes(st).modifiedNs);
  api::StaticFile file{std::move(*content), std::chrono::system_clock::time_point(
                                                std::chrono::duration_cast<std::chrono::system_clock::duration>(since))};
  Response r = api::serveFile(req, "preview.png", file, "image/png");
  // Set after serveFile, on the response it returns, so the header is present whichever form of
  // answer was chosen.
  r.setHeader("Cache-Control", "no-store");
  // Milliseconds since the Unix epoch, cut down from nanoseconds: 1700000000123456789 becomes
  // "1700000000123".
  r.setHeader("X-Preview-Captured-At",
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
  return r;
}

// The guest agent's details in their API form; empty details are left out.
void putGuestAgentInfo(OrderedJson& out, const kiln::vm::GuestAgentInfo& info) {
  // Adds to the object it is given, which already holds "available". The version is written even
  // when empty; the other details follow only when the agent reported them.
  out["version"] = info.Version;
  if (!info.Hostname.empty()) out["hostname"] = info.Hostname;
  if (info.OS) {
    // When the agent reports an OS whose fields are all empty, the key is still sent, as an empty
    // object.
    OrderedJson os = OrderedJson::object();
    // Pairs each JSON key with a pointer into info, so one loop can skip the empty values. The
    // pointers are valid only as long as info is, which covers this call.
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
    out["os"] = std::move(os);
  }
  if (!info.Interfaces.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& iface : info.Interfaces) {
      // The name is the only field sent for every interface; the hardware address and the address
      // list are left out when empty, as the schema's required list says.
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
      // A file system is sent with all its fields, so a size of 0 appears as 0 and is not left
      // out.
      list.push_back(OrderedJson{{"name", fs.Name},
                                 {"mountpoint", fs.Mountpoint},
                                 {"type", fs.Type},
                                 {"total_bytes", fs.TotalBytes},
                                 {"used_bytes", fs.UsedBytes}});
    }
    out["filesystems"] = std::move(list);
  }
}

// The settings come from the Engine whole; the caller's role decides only how much of each file is
// written out.
Response getGuestSetup(const ResourceDeps& deps, Request& req) {
  auto view = deps.engine->GuestSetup(target(req));
  if (!view) return api::errorResponse(req, view.error());
  return api::writeOrderedJSON(200, guestSetupJSON(*view, readsGuestContent(req)));
}

// Checks the body before queuing, so a malformed request gets a 400 at once and not a failed job
// later. The three checks share one error text.
Response updateGuestSetup(const ResourceDeps& deps, Request& req) {
  auto body = api::readJSON(req, kGuestSetupKeys);
  if (!body) return api::errorResponse(400, "invalid guest setup");
  if (!nestedKeysKnown(*body, "files", {"name", "content"})) return api::errorResponse(400, "invalid guest setup");
  // Wraps the body under "guest_setup" to give it the shape of a stored payload, so the request is
  // decoded by the same code that reads the job.
  auto p = SetGuestSetup::fromFields(jobs::Fields{{"guest_setup", jobs::Fields(*body)}});
  if (!p) return api::errorResponse(400, "invalid guest setup");
  return api::submitJob(deps.queue.get(), req, jobs::request("vm.guest-setup", target(req), *p));
}

// Ignores the request, which lets the "catalog" domain use it too. The answer is the same for
// every role.
Response listCatalog(const ResourceDeps& deps, Request&) {
  OrderedJson out = OrderedJson::array();
  for (const auto& entry : deps.engine->Catalog()) out.push_back(image::toJSON(entry));
  return api::writeOrderedJSON(200, out);
}

// Deletes within the request, not in a job, so the client has the final result when the answer
// arrives: 204 without a body, or the Engine's error.
Response deleteCatalogImage(const ResourceDeps& deps, Request& req) {
  if (auto st = deps.engine->DeleteCatalogImage(target(req)); !st) return api::errorResponse(req, st.error());
  return Response{.status = 204};
}

// The VM list is what every client polls, and building it reads every
// manifest and the state of every VM. The daemon answers from a copy made
// less than a second ago while no job has changed since: whatever the
// daemon itself changes shows at once, changes made by other processes (the
// command line, a VM that ends) within a second. Administrators and viewers
// read different copies (viewers' without guest content).
class VMListCache {
 public:
  // Returns the kept copy when the change counter is the same and the copy is under a second old,
  // and otherwise lists anew. The lock is held only around the copy, never while listing, so a
  // slow listing does not hold up other requests; two requests that both miss will each list, and
  // the later one to finish stays.
  Response get(const ResourceDeps& deps, Request& req) {
    // Slot 1 is for administrators and slot 0 for everyone else. Sharing one slot would hand guest
    // content to viewers.
    Kept& kept = kept_[readsGuestContent(req) ? 1 : 0];
    // Read before listing: a job that changes during the listing makes the
    // copy stale at once.
    std::optional<std::uint64_t> changes;
    // Without a job service there is no counter to notice changes by, so changes stays empty and
    // each request lists anew.
    if (deps.jobService) changes = deps.jobService->localChanges();
    // Taken before the listing, so the age counts from when the reading began: after a listing of
    // 300 ms, the copy is served for about 700 ms more.
    auto now = std::chrono::steady_clock::now();
    if (changes) {
      std::lock_guard lock(mu_);
      if (kept.response && kept.changes == *changes && now - kept.at < kFresh) return *kept.response;
    }
    Response res = listVMs(deps, req);
    // An error is not kept, so the next request tries again. The counter stored is the one read at
    // the start: if it was 7 and a job moved it to 8 meanwhile, the next request sees 8 and lists
    // anew.
    if (changes && res.status == 200) {
      std::lock_guard lock(mu_);
      kept = Kept{res, *changes, now};
    }
    return res;
  }

 private:
  // The longest time a change made by another process can stay hidden, since such changes do not
  // move the local counter.
  static constexpr auto kFresh = std::chrono::seconds(1);
  struct Kept {
    // Empty until the first successful listing, which makes the first request miss whatever the
    // other two fields hold.
    std::optional<Response> response;
    std::uint64_t changes = 0;
    std::chrono::steady_clock::time_point at;
  };
  // Guards the contents of both slots; they are read and replaced only while it is held.
  std::mutex mu_;
  Kept kept_[2];
};

// ---- documentation ----

Status registerSchemas(api::Operations& ops) {
  using docs::boolean;
  using docs::integer;
  using docs::listOf;
  using docs::object;
  using docs::ref;
  using docs::str;
  using docs::strList;
  using docs::with;
  using model::VMManifest;
  // Manifest and capability schemas come from the model's own records. The schemas below refer to
  // them by name or borrow single fields with fieldOf, so a rule changed in the model changes here
  // too.
  KILN_TRY(docs::addRecord<VMManifest>(ops));
  KILN_TRY(docs::addRecord<model::GuestCapability>(ops));
  KILN_TRY(ops.addSchema(
      "VMIdentity",
      object("What is known of a VM whose manifest file does not load.",
             {{"id", str("VM id: the manifest file's name.")},
              {"name", str("The name the file gives the VM; its id when the file cannot tell.")}},
             {"id", "name"})));
  // A VM whose manifest does not load is listed with phase "invalid", its
  // identity in place of the manifest, and its file and error; the
  // conditions tie the three together.
  KILN_TRY(ops.addSchema(
      "VMView",
      with(object("A VM with its live state. A VM whose manifest file does not load (one edited by hand, say) has "
                  "phase \"invalid\", only its id and name as manifest, and its file and the reason; operations "
                  "on that VM answer 409 with the reason until the file is repaired, and the other VMs are not "
                  "affected.",
                  {{"manifest", {{"description",
                                  "The VM's settings; for phase \"invalid\" only its id and name. Guest setup "
                                  "file contents and the raw document are left out for viewers."},
                                 {"oneOf", {ref("VMManifest"), ref("VMIdentity")}}}},
                   {"phase", with(str("Live phase; \"invalid\" when the manifest file does not load."),
                                  {{"enum", {"running", "stopped", "invalid"}}})},
                   {"pid", integer("QEMU process id while running; 0 when stopped.")},
                   {"boot_time", integer("Start time, Unix seconds; 0 when unknown.")},
                   {"error", str("Phase \"invalid\" only: why the manifest file does not load.")},
                   {"file", str("Phase \"invalid\" only: the manifest file.")}},
                  {"manifest", "phase", "pid", "boot_time"}),
           {{"if", {{"properties", {{"phase", {{"const", "invalid"}}}}}}},
            {"then", {{"properties", {{"manifest", ref("VMIdentity")}}}, {"required", {"error", "file"}}}},
            {"else",
             {{"properties", {{"manifest", ref("VMManifest")}}},
              {"not", {{"anyOf", {{{"required", {"error"}}}, {{"required", {"file"}}}}}}}}}})));
  // The fields a new VM shares with its manifest carry the manifest's
  // rules.
  KILN_TRY(ops.addSchema(
      "CreateVMParams",
      object("Settings of a new VM.",
             {{"name", docs::fieldOf<VMManifest>("name", {{"example", "web1"}})},
              {"image", with(str("Catalog key or \"media:<id>\" from listImages; not with isos."),
                             {{"example", "debian-12"}})},
              {"isos", strList("Media ids of ISOs; exactly one for an installation.")},
              {"boot_order", docs::fieldOf<VMManifest>("boot_order")},
              {"cpus", docs::fieldOf<VMManifest>("cpus", {{"example", 2}})},
              {"memory_mib", docs::fieldOf<VMManifest>("memory_mib", {{"example", 2048}})},
              {"disk_size_gib", docs::fieldOf<VMManifest>("disk_size_gib", {{"example", 20}})},
              {"network", str("Network id, or \"user\" (the default).")},
              {"addresses", docs::fieldOf<VMManifest>("addresses", {{"description", "Static addresses in CIDR form."}})},
              {"gateway", docs::fieldOf<VMManifest>("gateway", {{"description", "Default gateway."}})},
              {"nameservers", docs::fieldOf<VMManifest>("nameservers", {{"description", "DNS servers."}})},
              {"tags", docs::fieldOf<VMManifest>("tags")},
              {"autostart", docs::fieldOf<VMManifest>("autostart")},
              {"disks", listOf(object("A data disk.", {{"name", docs::fieldOf<model::VMDisk>("name")},
                                                       {"size_gib", docs::fieldOf<model::VMDisk>("size_gib")}}),
                               "Extra data disks.")},
              {"interfaces", with(listOf(ref("InterfaceParams"), "Network interfaces; an empty list creates none."),
                                  {{"maxItems", 32}})},
              {"guest_setup", ref("GuestSetup")}},
             {"name", "cpus", "memory_mib", "disk_size_gib"})));
  // No field is marked as required.
  KILN_TRY(ops.addSchema("InterfaceParams",
                         object("A VM network interface.",
                                {{"id", with(str("Interface id."), {{"example", "net0"}})},
                                 {"network", str("Network id or \"user\".")},
                                 {"mac", with(str("MAC address."), {{"example", "02:00:00:12:34:56"}})}})));
  // The same keys as kGuestSetupKeys. None is required, because the object describes changes to an
  // existing setup.
  KILN_TRY(ops.addSchema("GuestSetupParams",
                         object("First-boot provisioning changes.",
                                {{"provisioner", str("cloud-init or ignition.")},
                                 {"mode", str("Provisioning mode.")},
                                 {"hostname", str("Guest host name.")},
                                 {"addresses", strList("Addresses in CIDR form.")},
                                 {"gateway", str("Gateway.")},
                                 {"nameservers", strList("DNS servers.")},
                                 {"files", listOf(ref("GuestFile"), "Files for the provisioner.")}})));
  // All fields are required, which holds because guestSetupJSON writes each of them even when it
  // is empty.
  KILN_TRY(ops.addSchema(
      "GuestSetupView",
      object("A VM's provisioning settings and what its image supports.",
             {{"provisioner", str("\"cloud-init\" or \"ignition\".")},
              {"mode", str("Provisioning mode.")},
              {"hostname", str("Guest host name.")},
              {"addresses", strList("Addresses in CIDR form.")},
              {"gateway", str("Gateway.")},
              {"nameservers", strList("DNS servers.")},
              {"files", listOf(ref("GuestFile"), "Files for the provisioner; for viewers without their content.")},
              {"provisioning", listOf(ref("GuestCapability"), "What the VM's image supports.")}},
             {"provisioner", "mode", "hostname", "addresses", "gateway", "nameservers", "files", "provisioning"})));
  // Describes the optional body that optionalForce reads; leaving out force means false.
  KILN_TRY(ops.addSchema("VMRebootRequest",
                         object("Reboot options.", {{"force", boolean("Reset without asking the guest.")}})));
  KILN_TRY(ops.addSchema(
      "CatalogImage",
      object("A catalog image.",
             {{"id", str("Catalog key.")},
              {"distro", str("Distribution.")},
              {"version", str("Version.")},
              {"arch", str("Architecture.")},
              {"display_name", str("Name.")},
              {"description", str("Description.")},
              {"tags", strList("Tags.")},
              {"downloaded", boolean("Cached.")},
              {"size_bytes", integer("Size of the cached file in bytes; 0 when not cached.")},
              {"provisioning", listOf(ref("GuestCapability"), "Provisioners the image supports.")}},
             {"id", "distro", "version", "arch", "display_name", "description", "tags", "downloaded", "size_bytes",
              "provisioning"})));
  // Kept apart only to keep the nesting below readable. All three fields are required, as
  // putGuestAgentInfo writes them for each address.
  auto address = object("An address.",
                        {{"address", str("Address.")},
                         {"type", str("\"ipv4\" or \"ipv6\".")},
                         {"prefix", integer("Prefix length.")}},
                        {"address", "type", "prefix"});
  // Only "available" is required, since a silent agent yields {"available": false} and nothing
  // more. Within the lists, the required names are the fields putGuestAgentInfo writes without a
  // condition.
  KILN_TRY(ops.addSchema(
      "GuestAgentResponse",
      object("Guest agent information; empty details are left out.",
             {{"available", boolean("Whether the agent answered; nothing else is sent when false.")},
              {"version", str("Agent version.")},
              {"hostname", str("Guest host name.")},
              {"os", object("Operating system.",
                            {{"id", str("Id.")},
                             {"name", str("Name.")},
                             {"pretty_name", str("Display name.")},
                             {"version", str("Version.")},
                             {"version_id", str("Version id.")},
                             {"kernel_release", str("Kernel release.")},
                             {"kernel_version", str("Kernel version.")},
                             {"machine", str("Machine.")}})},
              {"interfaces",
               listOf(object("A guest interface.",
                             {{"name", str("Name.")},
                              {"hardware_address", str("MAC address.")},
                              {"ip_addresses", listOf(address, "Addresses.")}},
                             {"name"}),
                      "Network interfaces.")},
              {"filesystems", listOf(object("A mounted file system.",
                                            {{"name", str("Device.")},
                                             {"mountpoint", str("Mount point.")},
                                             {"type", str("Type.")},
                                             {"total_bytes", integer("Size.")},
                                             {"used_bytes", integer("Used.")}},
                                            {"name", "mountpoint", "type", "total_bytes", "used_bytes"}),
                                     "File systems.")}},
             {"available"})));
  return {};
}

// Shared by the operations that answer 404 for an unknown VM, so that their documentation reads
// alike.
constexpr std::string_view kNoVM = "No VM has this id or name.";
// The documented meaning of 409 on the operations that read one VM; the listing shows the same
// condition as phase "invalid" instead.
constexpr std::string_view kInvalidVM =
    "The VM's manifest file does not load (it breaks the manifest's rules, does not parse or carries another id); "
    "the error says which file and why.";

// Guest details are not watched (asking every agent every 2 s would be
// costly): clients are told to refresh them now and then instead.
constexpr auto kGuestAgentRefresh = std::chrono::seconds(15);

// A PNG answer with its conditional and range forms.
nlohmann::ordered_json pngAnswers() {
  // The same content description serves the full and the partial answer; 304 and 416 have none
  // because they carry no body.
  OrderedJson png = {{"image/png", {{"schema", {{"type", "string"}, {"contentMediaType", "image/png"}}}}}};
  return {{"200", {{"description", "The screenshot."}, {"content", png}}},
          {"206", {{"description", "The part of the screenshot that Range asked for."}, {"content", png}}},
          {"304", {{"description", "Not modified since If-Modified-Since; no body."}}},
          {"416", {{"description", "Range lies outside the screenshot; no body."}}}};
}

}  // namespace

// Goes from the outside in: the body must be an object, then its keys and those of its nested
// records must be known, then the guest setup must parse, and only then are the values decoded.
// createVMParamsFrom by itself does not look for unknown keys, so a misspelt setting would be
// dropped silently without the checks before it.
Result<engine::CreateVMParams> readCreateVMParams(const json& body) {
  if (!body.is_object()) return fail("json: cannot decode a VM's settings: not an object");
  KILN_TRY(api::rejectUnknownKeys(body, kCreateVMKeys));
  KILN_TRY(nestedKeysKnown(body, "disks", {"name", "size_gib"}));
  KILN_TRY(nestedKeysKnown(body, "interfaces", {"id", "network", "mac"}));
  // Null is treated as absent, the same as in createVMParamsFrom.
  if (auto it = body.find("guest_setup"); it != body.end() && !it->is_null()) {
    // Only the verdict matters here and the parsed setup is thrown away; createVMParamsFrom parses
    // it again for the result.
    if (auto setup = model::fromJSON<model::GuestSetup>(OrderedJson(*it), true); !setup) {
      return failf("guest_setup: {}", setup.error().message());
    }
  }
  return createVMParamsFrom(jobs::Fields(body));
}

// Resolves the VM first, so an unknown VM is an error, while a known VM whose agent is silent is a
// normal 200 answer with available set to false. Any other failure to query the agent is reported
// as an error.
Response vmGuestAgent(const ResourceDeps& deps, Request& req) {
  auto status = deps.engine->StatusVM(target(req));
  if (!status) return api::errorResponse(req, status.error());
  auto info = deps.engine->GuestAgent(req.ctx, status->manifest.ID);
  if (!info) {
    // A silent agent is an answer about the guest, not a failure.
    if (info.error().is(&kiln::vm::kGuestAgentUnavailable)) {
      return api::writeOrderedJSON(200, OrderedJson{{"available", false}});
    }
    return api::errorResponse(req, info.error());
  }
  OrderedJson out{{"available", true}};
  putGuestAgentInfo(out, *info);
  return api::writeOrderedJSON(200, out);
}

// Registers the schemas, then the operations, then the guidance text, and stops at the first
// failure. Each entry of the list holds the route with its access level, its documentation and its
// handler; operations that submit a job document status 202 and a "Job".
Status registerRoutes(api::Operations& ops, const ResourceDeps& deps) {
  using Fn = Response (*)(const ResourceDeps&, Request&);
  // Adapts a plain function to a Handler. The function pointer is copied, but deps is held by
  // reference.
  auto handle = [&deps](Fn fn) { return api::Handler([&deps, fn](Request& req) { return fn(deps, req); }); };
  // A job on the route's VM that takes no body.
  auto vmJob = [&deps](std::string_view action) {
    // The action is captured as a string_view, which owns no text, so callers must pass text that
    // lives as long as the handler; the calls below use literals and constants.
    return api::Handler([&deps, action](Request& req) {
      return api::submitJob(deps.queue.get(), req, onTarget(action, req));
    });
  };
  // One cache for all requests, shared because the handler that holds it may be copied while a
  // mutex cannot be.
  auto vmList = std::make_shared<VMListCache>();

  KILN_TRY(registerSchemas(ops));
  // The console and the display differ only in the flag given to consoleStream: false for the
  // serial console, true for the graphical display. The download route uses vmJob as well, with
  // its {id} being a catalog key that becomes the job's target.
  const std::vector<api::Operation> list = {
      {{"GET", "/vms/{id}/console", "consoleVM", Access::WebSocket},
       {.tag = "vms",
        .description = "WebSocket bridge to a running VM's serial console. The first message must be {\"token\": "
                       "session token}; afterwards binary messages carry console bytes both ways. The serial log is "
                       "replayed first. Needs the admin role.",
        .status = 101,
        .transport = api::Transport::Unsupported},
       consoleStream(deps, false)},
      {{"GET", "/vms/{id}/display", "displayVM", Access::WebSocket},
       {.tag = "vms",
        .description = "WebSocket bridge to a running VM's graphical display (VNC inside binary messages). The first "
                       "message must be {\"token\": session token}; the server answers {\"type\":\"ready\"}. Needs "
                       "the admin role.",
        .status = 101,
        .transport = api::Transport::Unsupported},
       consoleStream(deps, true)},
      {{"GET", "/vms", "listVMs", Access::User},
       {.tag = "vms",
        .description = "Lists every VM with its manifest and live phase (running or stopped). A VM whose manifest "
                       "file does not load is listed with phase invalid, its file and the error. Viewers get guest "
                       "setup files without their content.",
        .response = "[VMView]"},
       [&deps, vmList](Request& req) { return vmList->get(deps, req); }},
      {{"POST", "/vms", "createVM", Access::Admin},
       {.tag = "vms",
        .description = "Creates a VM from a catalog image, a disk image or an ISO. Discover images with listImages or "
                       "listCatalog, networks with listNetworks and media with listMedia first. Memory is in MiB and "
                       "disk sizes in GiB. The caller's SSH keys are provisioned. The VM is created stopped; call "
                       "startVM after the job succeeds.",
        .request = "CreateVMParams",
        .status = 202,
        .response = "Job",
        .errors = {{400, "settings the VM's own rules refuse (its name, CPUs, memory, addresses, disks or boot "
                         "source), in those rules' words"}}},
       handle(createVM)},
      {{"GET", "/vms/{id}", "getVM", Access::User, kMayBlock},
       {.tag = "vms",
        .description = "Returns one VM (by id or name) with its manifest and live phase. Viewers get guest setup "
                       "files without their content.",
        .response = "VMView",
        .errors = {{404, std::string(kNoVM)}, {409, std::string(kInvalidVM)}}},
       handle(getVM)},
      {{"GET", "/vms/{id}/guest-setup", "getGuestSetup", Access::User, kMayBlock},
       {.tag = "vms",
        .description = "Returns a VM's first-boot provisioning settings. Administrators get each file with its "
                       "content; viewers get only the files' names, since the content may hold secrets (a password "
                       "in cloud-init user data, say).",
        .response = "GuestSetupView",
        .errors = {{404, std::string(kNoVM)}, {409, std::string(kInvalidVM)}}},
       handle(getGuestSetup)},
      {{"PATCH", "/vms/{id}/guest-setup", "updateGuestSetup", Access::Admin},
       {.tag = "vms",
        .description = "Changes a VM's first-boot provisioning settings.",
        .request = "GuestSetupParams",
        .status = 202,
        .response = "Job"},
       handle(updateGuestSetup)},
      {{"GET", "/vms/{id}/preview", "previewVM", Access::User, kMayBlock},
       {.tag = "vms",
        .description =
            "Returns the latest screenshot of a VM as PNG, with its capture time in X-Preview-Captured-At.",
        .errors = {{404, "No VM has this id or name, or it has no screenshot yet (\"preview unavailable\")."},
                   {409, std::string(kInvalidVM)}},
        .transport = api::Transport::Image,
        .responses = pngAnswers()},
       handle(previewVM)},
      {{"GET", "/vms/{id}/guest-agent", "vmGuestAgent", Access::User, kMayBlock},
       {.tag = "vms",
        .description = "Returns what the VM's guest agent reports (host name, OS, interfaces, file systems) or "
                       "{\"available\":false}.",
        .response = "GuestAgentResponse",
        .errors = {{404, std::string(kNoVM)}, {409, std::string(kInvalidVM)}}},
       handle(vmGuestAgent)},
      {{"POST", "/vms/{id}/start", "startVM", Access::Admin},
       {.tag = "vms", .description = "Starts a VM.", .status = 202, .response = "Job"},
       vmJob(kStart)},
      {{"POST", "/vms/{id}/stop", "stopVM", Access::Admin},
       {.tag = "vms",
        .description = "Stops a VM at once, like pulling the plug. Prefer shutdownVM, which asks the guest to shut "
                       "down.",
        .status = 202,
        .response = "Job"},
       vmJob("vm.stop")},
      {{"POST", "/vms/{id}/shutdown", "shutdownVM", Access::Admin},
       {.tag = "vms",
        .description = "Asks the guest to shut down cleanly and waits for it; stops it hard after a grace period.",
        .status = 202,
        .response = "Job"},
       vmJob("vm.shutdown")},
      {{"POST", "/vms/{id}/reboot", "rebootVM", Access::Admin},
       {.tag = "vms",
        .description = "Reboots a VM, through the guest unless force is true.",
        .request = "VMRebootRequest",
        .requestOptional = true,
        .status = 202,
        .response = "Job"},
       handle(rebootVM)},
      {{"DELETE", "/vms/{id}", "deleteVM", Access::Admin},
       {.tag = "vms", .description = "Deletes a VM with its disks. This cannot be undone.", .status = 202,
        .response = "Job"},
       vmJob("vm.delete")},
      {{"GET", "/catalog", "listCatalog", Access::User},
       {.tag = "catalog",
        .description = "Lists the built-in cloud image catalog and which images are downloaded.",
        .response = "[CatalogImage]"},
       handle(listCatalog)},
      {{"POST", "/catalog/{id}/download", "downloadCatalogImage", Access::Admin},
       {.tag = "catalog", .description = "Downloads a catalog image into the local cache.", .status = 202,
        .response = "Job"},
       vmJob("catalog.download")},
      {{"DELETE", "/catalog/{id}", "deleteCatalogImage", Access::Admin, kMayBlock},
       {.tag = "catalog",
        .description = "Deletes a downloaded catalog image from the cache.",
        .status = 204,
        .errors = {{400, "a catalog key that is unknown or not downloaded"}}},
       handle(deleteCatalogImage)},
  };
  // The first operation that is refused ends the registration with its error, and the ones after
  // it are not added.
  for (const auto& op : list) KILN_TRY(ops.add(op));
  ops.addGuidance(
      "listVMs shows what exists. Before creating a VM, discover catalog keys (listCatalog, listImages), networks "
      "(listNetworks) and media (listMedia). Memory is given in MiB and disk sizes in GiB. Prefer shutdownVM to "
      "stopVM.");
  return {};
}

// Registers what clients can watch: "vms" through a snapshot function of its own, and "catalog"
// through the handler of its route.
Status registerDomains(api::Domains& domains, const ResourceDeps& deps) {
  // When the last guest agent notice went out. It has to survive from one snapshot to the next, so
  // it lives outside the function that makes them.
  struct Refresh {
    std::mutex mu;
    std::chrono::steady_clock::time_point last{};
  };
  // Shared, so that copies of the snapshot function use the same time and do not each send their
  // own notices.
  auto refresh = std::make_shared<Refresh>();
  // The snapshot is only compared with the last one, never sent: it holds
  // the guest content, so that a change of it alone is noticed too.
  KILN_TRY(domains.add({"vms", [&deps, refresh](const Context& ctx, api::ResourceHub& hub) -> Result<std::string> {
                          // Listing happens before the lock is taken, so the lock covers only the
                          // timing and the notices. If the listing fails, its error is returned,
                          // no notice is sent and the time stays as it was.
                          auto body = KILN_TRY(vmListJSON(deps, ctx, true)).dump();
                          std::lock_guard lock(refresh->mu);
                          auto now = std::chrono::steady_clock::now();
                          // The zero time means that no notice has been sent, so the first
                          // snapshot sends one at once. With a snapshot every 2 s and the first at
                          // 0 s, the one at 14 s is still too early and the one at 16 s sends the
                          // next.
                          if (refresh->last == std::chrono::steady_clock::time_point{} ||
                              now - refresh->last >= kGuestAgentRefresh) {
                            refresh->last = now;
                            // With false as the last argument, a parse failure gives a discarded
                            // value and throws nothing; the array test below then skips the
                            // notices.
                            auto vms = json::parse(body, nullptr, false);
                            if (vms.is_array()) {
                              // Entries with phase "invalid" are included, as their manifest holds
                              // an id too. The notice carries only a topic name with that id, so
                              // clients fetch the details themselves.
                              for (const auto& v : vms)
                                hub.broadcast({"guest-agent:" + v["manifest"].value("id", std::string())});
                            }
                          }
                          return body;
                        }}));
  // Uses the route's own handler, so what is watched is the same JSON that GET /catalog returns.
  return domains.addRoute("catalog", [&deps](Request& req) { return listCatalog(deps, req); });
}

}  // namespace kiln::modules::vm
