/*
 * Answers the snapshot and template API. Snapshot changes and template instantiation become jobs,
 * while listings and template edits are done within the request. A template body passes through
 * templateBody, which settles where its VM settings come from, and answers pass through
 * templateJSON, which decides how much of a guest setup is shown. registerRoutes adds the schemas
 * before the operations, and one of them is derived from a schema of the VM module, so that module
 * has to be registered earlier. The handlers and the domain keep a reference to deps, which must
 * outlive them.
 */
#include "modules/snapshots/routes.h"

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
#include "auth/accounts.h"
#include "engine/engine.h"
#include "model/types.h"
#include "modules/snapshots/payloads.h"
#include "modules/snapshots/snapshots.h"
#include "modules/snapshots/templates.h"
#include "modules/vm/actions.h"
#include "modules/vm/payloads.h"
#include "modules/vm/routes.h"

namespace kiln::modules::snapshots {

namespace {

using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using api::Access;
using api::Request;
using api::Response;
namespace docs = api::docs;
namespace fields = jobs::fields;

using api::kMayBlock;
// Spelled like the domain that registerDomains adds below; a rename has to change both.
constexpr std::string_view kTemplatesChanged[] = {"templates"};
// Serves as the answer to a bad snapshot body and as the documented 400 text, so the two cannot
// drift apart.
constexpr std::string_view kInvalidSettings = "invalid snapshot settings";
constexpr std::string_view kNoVM = "No VM has this id or name.";
constexpr std::string_view kInvalidVM = "The VM's manifest file does not load (invalid manifest).";
constexpr std::string_view kNoTemplate = "No template has this id, or the id is not a UUID.";

// The spec of a template: a VM's creation settings (CreateVMParams)
// without the name, which each VM made from it is given, and with CPUs,
// memory and boot disk size that may be left at 0 for the instantiation
// to give. Derived from the VM module's schema so that both say the same.
Result<OrderedJson> templateSpecSchema(const api::Operations& ops) {
  auto it = ops.schemas().find("CreateVMParams");
  // Fails the registration with a clear message when the modules are registered in the wrong
  // order.
  if (it == ops.schemas().end()) return fail("the VM module's CreateVMParams schema must be registered first");
  // A copy: the edits below leave the registered CreateVMParams as it is.
  OrderedJson s = it->second;
  // Drops the whole list, not just the name, because a template may leave other settings open as
  // well.
  s.erase("required");
  s["description"] = "A template's VM settings: those of a new VM (CreateVMParams) without its name.";
  auto& props = s.at("properties");
  props["name"] = docs::str("Ignored; always empty in answers: each VM is named when it is made.");
  // at() throws if the VM schema has no such property, so a field renamed there shows up at
  // registration and not as a gap in the documentation.
  for (const char* key : {"cpus", "memory_mib", "disk_size_gib"}) {
    auto& p = props.at(key);
    p["minimum"] = 0;
    // Adds to the VM module's wording instead of replacing it: "Memory." would become "Memory. 0:
    // given when a VM is made from the template."
    p["description"] = p.value("description", std::string()) + " 0: given when a VM is made from the template.";
  }
  return s;
}

Status registerSchemas(api::Operations& ops) {
  using docs::boolean;
  using docs::integer;
  using docs::object;
  using docs::ref;
  using docs::str;
  using docs::with;
  using model::VMManifest;
  KILN_TRY(ops.addSchema("SnapshotParams",
                         object("A new snapshot.",
                                {{"tag", with(str("Snapshot name: letters, digits, dot, dash or underscore, beginning "
                                                  "with a letter or digit."),
                                              {{"minLength", 1}, {"maxLength", 128}})},
                                 {"include_ram", boolean("Save the memory too (running VMs only).")}})));
  KILN_TRY(ops.addSchema("Snapshot", object("A snapshot.", {{"tag", str("Name.")},
                                                            {"has_ram", boolean("Memory included.")},
                                                            {"size_bytes", integer("Size of the saved memory in bytes.")},
                                                            {"created_at", str("Creation time (RFC 3339, UTC); empty "
                                                                               "when unknown.")}})));
  // Depends on CreateVMParams being present; its error ends the registration here, before the
  // template schemas that refer to TemplateSpec.
  KILN_TRY(ops.addSchema("TemplateSpec", KILN_TRY(templateSpecSchema(ops))));
  KILN_TRY(ops.addSchema("Template", object("A VM template.", {{"id", str("Template id.")},
                                                               {"name", str("Name.")},
                                                               {"description", str("Description.")},
                                                               {"spec", ref("TemplateSpec")}})));
  // The schema requires the name alone. That exactly one of spec and from_vm has to be given is
  // not expressed here; templateBody enforces it.
  KILN_TRY(ops.addSchema(
      "TemplateRequest",
      object("A template's settings: the VM settings as given in spec, or taken from an existing VM (from_vm).",
             {{"name", with(str("Name (names need not be unique)."), {{"minLength", 1}, {"maxLength", 63}})},
              {"description", str("Description.")},
              {"spec", ref("TemplateSpec")},
              {"from_vm",
               str("Id or name of a VM whose settings become the template's creation settings (in place of the "
                   "`spec` member): image, CPUs, memory, boot "
                   "disk size, data disks (made empty), tags, the networks of its interfaces and its guest setup. "
                   "Its disks' content, MACs, static addresses, guest host name and SSH keys are not taken: each "
                   "VM made from the template gets a boot disk of its own from the image.")}},
             {"name"})));
  // A disk size given here is at least 1, while the template's own spec may hold 0 to leave the
  // size open. Leaving the field out is the way to give no override.
  KILN_TRY(ops.addSchema(
      "TemplateInstanceParams",
      object("A VM from a template.",
             {{"name", docs::fieldOf<VMManifest>("name")},
              {"cpus", docs::fieldOf<VMManifest>("cpus", {{"description", "Override."}})},
              {"memory_mib", docs::fieldOf<VMManifest>("memory_mib", {{"description", "Override, MiB."}})},
              {"disk_size_gib",
               docs::fieldOf<VMManifest>("disk_size_gib", {{"description", "Override, GiB."}, {"minimum", 1}})},
              {"autostart", boolean("Override.")}},
             {"name"})));
  return {};
}

// ---- snapshots

std::string target(const Request& req) { return req.decodedParam("id"); }

// The common end of create, restore and delete: the VM from the path becomes the job's target and
// the snapshot its payload. This function does not look up the VM or the tag, so a wrong one comes
// to light when the job runs.
Response submit(const api::ResourceDeps& deps, const Request& req, std::string_view action, SnapshotParams p) {
  return api::submitJob(deps.queue.get(), req,
                        jobs::request(std::string(action), target(req), SnapshotChange{std::move(p)}));
}

Response listSnapshots(const api::ResourceDeps& deps, Request& req) {
  auto list = ListSnapshots(*deps.engine, req.ctx, target(req));
  if (!list) return api::errorResponse(req, list.error());
  // Starts as an array so that a VM without snapshots answers [] and not null.
  OrderedJson out = OrderedJson::array();
  for (const auto& s : *list) out.push_back(toJSON(s));
  return api::writeOrderedJSON(200, out);
}

Response createSnapshot(const api::ResourceDeps& deps, Request& req) {
  auto body = api::readJSON(req, {"tag", "include_ram"});
  // The reader's own message is dropped for the fixed text, here and for a field of the wrong type
  // below.
  if (!body) return api::errorResponse(400, kInvalidSettings);
  // Wraps the flat body in the shape of a job payload, so that it passes the same type checks as
  // the payload of a job: {"tag":"a"} is read as {"snapshot":{"tag":"a"}}.
  auto change = SnapshotChange::fromFields(jobs::Fields{{"snapshot", jobs::Fields(*body)}});
  if (!change) return api::errorResponse(400, kInvalidSettings);
  return submit(deps, req, kCreateSnapshot, change->snapshot);
}

// ---- templates

// Whether the caller may read what a guest setup says (it may hold
// secrets): administrators only, as for VMs.
bool readsGuestContent(const Request& req) { return req.principal && req.principal->role == api::kRoleAdmin; }

// Without guestContent, removes the setup's raw text and the content of each listed file; the file
// entries stay, so a viewer still sees which files there are. The edits are made on the JSON, not
// on t. A new field that can hold guest secrets has to be erased here too, or viewers will see it.
OrderedJson templateJSON(const Template& t, bool guestContent) {
  OrderedJson out = toJSON(t);
  if (guestContent) return out;
  auto& spec = out["spec"];
  // A template without a guest setup, or with one that is not an object, has nothing to remove and
  // is answered as it stands.
  if (auto setup = spec.find("guest_setup"); setup != spec.end() && setup->is_object()) {
    setup->erase("raw");
    if (auto files = setup->find("files"); files != setup->end() && files->is_array()) {
      for (auto& f : *files) f.erase("content");
    }
  }
  return out;
}

Result<OrderedJson> templateList(const engine::Engine& e, bool guestContent) {
  OrderedJson out = OrderedJson::array();
  for (const auto& t : KILN_TRY(ListTemplates(e))) out.push_back(templateJSON(t, guestContent));
  return out;
}

// A TemplateRequest body, its spec made whole (from the VM it names).
struct TemplateBody {
  std::string name, description;
  engine::CreateVMParams spec;
};

// Reads the body and settles its one source of VM settings: a named VM or a given spec. Create and
// update share it, so both accept the same bodies. Problems found here carry the invalid argument
// kind, which refused turns into a 400 with the message.
Result<TemplateBody> templateBody(const api::ResourceDeps& deps, const Request& req) {
  const jobs::Fields body(KILN_TRY(api::readJSON(req, {"name", "description", "spec", "from_vm"})));
  TemplateBody out;
  std::string fromVM;
  KILN_TRY(fields::get(body, "name", out.name));
  KILN_TRY(fields::get(body, "description", out.description));
  KILN_TRY(fields::get(body, "from_vm", fromVM));
  auto spec = body.find("spec");
  // An explicit null counts as not given: {"spec":null,"from_vm":"web"} takes the settings from
  // web instead of failing as a body with both.
  const bool hasSpec = spec != body.end() && !spec->is_null();
  // An empty from_vm likewise counts as not given, so with no spec beside it the body fails below
  // as one with neither.
  if (!fromVM.empty()) {
    if (hasSpec) return fail("give spec or from_vm, not both", &kinds::kInvalidArgument);
    // The error is passed on with its kind unchanged, so that a VM that does not exist can be
    // answered differently from a malformed body.
    out.spec = KILN_TRY(SpecFromVM(*deps.engine, fromVM));
    return out;
  }
  if (!hasSpec) return fail("spec or from_vm is required", &kinds::kInvalidArgument);
  // Uses the VM module's reader instead of a second parser here, so a setting added there is
  // understood in templates as well.
  auto params = modules::vm::readCreateVMParams(json(*spec));
  // Rebuilds the error to say which member is at fault and to give it the invalid argument kind,
  // whatever kind the reader chose.
  if (!params) return fail(Error(fmt::format("spec: {}", params.error().message()), &kinds::kInvalidArgument));
  out.spec = std::move(*params);
  return out;
}

// A failure of the request itself (its body, its template or VM) in its
// own words; the rest as errors answer.
Response refused(const Request& req, const Error& e) {
  // Tests the kind and not the text, so an error meant to reach the caller as a 400 has to be made
  // with kInvalidArgument.
  if (e.is(&kinds::kInvalidArgument)) return api::errorResponse(400, e.message());
  return api::errorResponse(req, e);
}

Response listTemplates(const api::ResourceDeps& deps, Request& req) {
  // The caller's role is looked up for each request, so the same route gives administrators the
  // full setups and other users the reduced ones.
  auto list = templateList(*deps.engine, readsGuestContent(req));
  if (!list) return api::errorResponse(req, list.error());
  return api::writeOrderedJSON(200, *list);
}

Response getTemplate(const api::ResourceDeps& deps, Request& req) {
  // A malformed id is a 404 on this route but a 400 on update and delete, which answer through
  // refused; the documented errors of the routes differ in the same way.
  auto t = GetTemplate(*deps.engine, req.decodedParam("id"));
  if (!t) {
    // A text that cannot name a template names none.
    if (t.error().is(&kinds::kInvalidArgument)) return api::errorResponse(404, t.error().message());
    return api::errorResponse(req, t.error());
  }
  return api::writeOrderedJSON(200, templateJSON(*t, readsGuestContent(req)));
}

Response createTemplate(const api::ResourceDeps& deps, Request& req) {
  auto body = templateBody(deps, req);
  if (!body) return refused(req, body.error());
  auto t = CreateTemplate(*deps.engine, req.ctx, body->name, body->description, body->spec);
  if (!t) return refused(req, t.error());
  // The route admits administrators only, so the guest content goes back in full without a look at
  // the role. Opening the route to other users would mean using readsGuestContent here.
  return api::writeOrderedJSON(201, templateJSON(*t, true));
}

Response updateTemplate(const api::ResourceDeps& deps, Request& req) {
  auto body = templateBody(deps, req);
  if (!body) return refused(req, body.error());
  // Hands over all three parts, so a PUT replaces the template and does not merge with what it
  // held. The body is read first: a bad body is refused before the id is looked at.
  auto t = UpdateTemplate(*deps.engine, req.ctx, req.decodedParam("id"), body->name, body->description, body->spec);
  if (!t) return refused(req, t.error());
  return api::writeOrderedJSON(200, templateJSON(*t, true));
}

Response deleteTemplate(const api::ResourceDeps& deps, Request& req) {
  if (auto st = DeleteTemplate(*deps.engine, req.ctx, req.decodedParam("id")); !st) return refused(req, st.error());
  return Response{.status = 204};
}

// Collects the overrides for one new VM. A field that is unknown or of the wrong type fails the
// read, and the caller answers 400 with the message.
Result<TemplateInstanceParams> instanceParams(const Request& req) {
  const jobs::Fields body(KILN_TRY(api::readJSON(req, {"name", "cpus", "memory_mib", "disk_size_gib", "autostart"})));
  TemplateInstanceParams p;
  KILN_TRY(fields::get(body, "name", p.name));
  KILN_TRY(fields::get(body, "cpus", p.cpus));
  KILN_TRY(fields::get(body, "memory_mib", p.memory_mib));
  KILN_TRY(fields::get(body, "disk_size_gib", p.disk_size_gib));
  // Absent and null both leave autostart unset, while false sets it. A plain bool could not tell
  // "turn it off" from "no override".
  if (auto it = body.find("autostart"); it != body.end() && !it->is_null()) {
    bool autostart = false;
    KILN_TRY(fields::get(body, "autostart", autostart));
    p.autostart = autostart;
  }
  return p;
}

// Works out the complete VM settings now and queues an ordinary VM creation with them. The job
// carries its own copy, so a later edit or deletion of the template does not change the VM being
// made.
Response instantiateTemplate(const api::ResourceDeps& deps, Request& req) {
  auto p = instanceParams(req);
  if (!p) return api::errorResponse(400, p.error().message());
  auto spec = TemplateInstance(*deps.engine, req.decodedParam("id"), *p);
  if (!spec) {
    // Tells a template that does not exist from settings that cannot be used.
    if (spec.error().is(&kinds::kNotFound)) return api::errorResponse(404, spec.error().message());
    return api::errorResponse(400, spec.error().message());
  }
  // SSH keys belong to an account, so without a principal there is no one whose keys could be
  // added.
  if (!req.principal) return api::errorResponse(req, Error("unauthorized", &kinds::kUnauthenticated));
  // A server may run without an account store; that is answered as unavailable and not as a caller
  // without keys.
  if (!deps.accounts) return api::errorResponse(503, "account store unavailable");
  auto keys = deps.accounts->ListSSHKeys(req.ctx, req.principal->userId);
  // Stops before anything is queued, so no VM is made that lacks the keys its owner expects.
  if (!keys) return api::errorResponse(500, keys.error().message());
  modules::vm::CreateVM create{.vm = std::move(*spec)};
  for (const auto& k : *keys) create.sshKeys.push_back(k.PublicKey);
  // A creation is targeted by the new VM's name, whereas the snapshot jobs take their target from
  // the path.
  const std::string name = create.vm.name;
  return api::submitJob(deps.queue.get(), req, jobs::request(std::string(modules::vm::kCreate), name, create));
}

}  // namespace

Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps) {
  // Comes first so that a schema failure ends the registration before any operation has been
  // added.
  KILN_TRY(registerSchemas(ops));
  using Fn = Response (*)(const api::ResourceDeps&, Request&);
  // Turns a plain handler function into an api::Handler by binding deps, which lets the table
  // below name the functions directly.
  auto handle = [&deps](Fn fn) { return api::Handler([&deps, fn](Request& req) { return fn(deps, req); }); };
  // A change of the snapshot the path names.
  auto onTag = [&deps](std::string_view action) {
    // Restore and delete read no body: the tag in the path is the whole change, and include_ram
    // keeps its default. The handler stores action as a view, so the text passed in has to outlive
    // it.
    return api::Handler([&deps, action](Request& req) {
      return submit(deps, req, action, SnapshotParams{.tag = req.decodedParam("tag")});
    });
  };
  // Each entry joins the route and its access, the documentation and the handler. The reads are
  // open to users and the changes to administrators. Handlers that read or write stores during the
  // request are marked kMayBlock; the three snapshot changes just queue a job and are not.
  // instantiateTemplate queues one too, but reads the template and the caller's keys first.
  const std::vector<api::Operation> list = {
      {{"GET", "/vms/{id}/snapshots", "listSnapshots", Access::User, kMayBlock},
       {.tag = "vms",
        .description = "Lists a VM's snapshots, as its boot disk holds them; none for a VM without disks.",
        .response = "[Snapshot]",
        .errors = {{404, std::string(kNoVM)}, {409, std::string(kInvalidVM)}}},
       handle(listSnapshots)},
      {{"POST", "/vms/{id}/snapshots", "createSnapshot", Access::Admin},
       {.tag = "vms",
        .description = "Takes a snapshot of every disk of a VM under one tag; with include_ram the running VM's "
                       "memory too, so that a restore resumes it where it was. Memory needs a running VM.",
        .request = "SnapshotParams",
        .status = 202,
        .response = "Job",
        .errors = {{400, std::string(kInvalidSettings)}}},
       handle(createSnapshot)},
      {{"POST", "/vms/{id}/snapshots/{tag}/restore", "restoreSnapshot", Access::Admin},
       {.tag = "vms",
        .description = "Returns a VM to one of its snapshots: a stopped VM's disks, or a running VM's disks and "
                       "memory (only a snapshot with memory, taken with the VM's current hardware).",
        .status = 202,
        .response = "Job"},
       onTag(kRestoreSnapshot)},
      {{"DELETE", "/vms/{id}/snapshots/{tag}", "deleteSnapshot", Access::Admin},
       {.tag = "vms",
        .description = "Deletes one snapshot of a VM, except the one a running VM was restored to.",
        .status = 202,
        .response = "Job"},
       onTag(kDeleteSnapshot)},
      {{"GET", "/templates", "listTemplates", Access::User, kMayBlock},
       {.tag = "templates",
        .description = "Lists the VM templates. Viewers get guest setups without their content.",
        .response = "[Template]"},
       handle(listTemplates)},
      {{"POST", "/templates", "createTemplate", Access::Admin, kMayBlock, kTemplatesChanged},
       {.tag = "templates",
        .description = "Creates a VM template from VM creation settings (spec), or from an existing VM's settings "
                       "(from_vm).",
        .request = "TemplateRequest",
        .status = 201,
        .response = "Template",
        .errors = {{400, "an unreadable body, an invalid name, both or neither of spec and from_vm"},
                   {404, "from_vm names no VM"}}},
       handle(createTemplate)},
      {{"GET", "/templates/{id}", "getTemplate", Access::User, kMayBlock},
       {.tag = "templates",
        .description = "Returns one VM template. Viewers get its guest setup without its content.",
        .response = "Template",
        .errors = {{404, std::string(kNoTemplate)}}},
       handle(getTemplate)},
      {{"PUT", "/templates/{id}", "updateTemplate", Access::Admin, kMayBlock, kTemplatesChanged},
       {.tag = "templates",
        .description = "Replaces a VM template's name, description and settings (spec, or those of the VM from_vm "
                       "names).",
        .request = "TemplateRequest",
        .response = "Template",
        .errors = {{400, "an unreadable body, an invalid name or template id, both or neither of spec and from_vm"},
                   {404, "no template has this id, or from_vm names no VM"}}},
       handle(updateTemplate)},
      {{"POST", "/templates/{id}/instantiate", "instantiateTemplate", Access::Admin, kMayBlock, kTemplatesChanged},
       {.tag = "templates",
        .description = "Creates a VM from a template with optional overrides, with the caller's SSH keys. Call "
                       "listTemplates first.",
        .request = "TemplateInstanceParams",
        .status = 202,
        .response = "Job",
        .errors = {{400, "an unreadable body, an invalid name or template id"}, {404, "no template has this id"}}},
       handle(instantiateTemplate)},
      {{"DELETE", "/templates/{id}", "deleteTemplate", Access::Admin, kMayBlock, kTemplatesChanged},
       {.tag = "templates",
        .description = "Deletes a VM template.",
        .status = 204,
        .errors = {{400, "the id is not a UUID"}, {404, "no template has this id"}}},
       handle(deleteTemplate)},
  };
  // Ends at the first operation refused and returns its error; those before it stay added.
  for (const auto& op : list) KILN_TRY(ops.add(op));
  return {};
}

Status registerDomains(api::Domains& domains, const api::ResourceDeps& deps) {
  // With the guest content: a change of it alone is a change too. The hub
  // only compares it; clients reload through the route.
  return domains.add({"templates", [&deps](const Context&, api::ResourceHub&) -> Result<std::string> {
                        // Gives the whole list as one text, so a difference in any template's
                        // fields makes the text differ. A failure to list is returned as an error
                        // and not as an empty list, which would look like every template had gone.
                        return KILN_TRY(templateList(*deps.engine, true)).dump();
                      }});
}

}  // namespace kiln::modules::snapshots
