#include "modules/snapshots/module.h"

#include "api/docs.h"
#include "api/operations.h"
#include "cli/tree.h"
#include "model/types.h"

namespace kiln::modules::snapshots {

namespace {

using api::Access;
namespace docs = api::docs;

using api::kMayBlock;
constexpr std::string_view kTemplatesChanged[] = {"templates"};

Status registerSchemas(api::Operations& ops) {
  using docs::boolean;
  using docs::integer;
  using docs::object;
  using docs::ref;
  using docs::str;
  using docs::with;
  using model::VMManifest;
  KILN_TRY(ops.addSchema("SnapshotParams", object("A new snapshot.", {{"tag", str("Snapshot name.")},
                                                                      {"include_ram", boolean("Save the memory too.")}})));
  KILN_TRY(ops.addSchema("Snapshot", object("A snapshot.", {{"tag", str("Name.")},
                                                            {"created_at", str("Creation time.")},
                                                            {"has_ram", boolean("Memory included.")},
                                                            {"size_bytes", integer("Size in bytes.")}})));
  KILN_TRY(ops.addSchema("Template", object("A VM template.", {{"id", str("Template id.")},
                                                               {"name", str("Name.")},
                                                               {"description", str("Description.")},
                                                               {"spec", ref("CreateVMParams")}})));
  KILN_TRY(ops.addSchema("TemplateRequest",
                         object("A template's settings.",
                                {{"name", with(str("Unique name."), {{"minLength", 1}, {"maxLength", 63}})},
                                 {"description", str("Description.")},
                                 {"spec", ref("CreateVMParams")}},
                                {"name", "spec"})));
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

Status registerRoutes(api::Operations& ops, const api::ResourceDeps&) {
  KILN_TRY(registerSchemas(ops));
  // Not built yet: no handlers.
  const std::vector<api::Operation> list = {
      {{"GET", "/vms/{id}/snapshots", "listSnapshots", Access::User, kMayBlock},
       {.tag = "vms", .description = "Lists a VM's snapshots.", .response = "[Snapshot]"}},
      {{"POST", "/vms/{id}/snapshots", "createSnapshot", Access::Admin},
       {.tag = "vms",
        .description = "Takes a snapshot of a VM, optionally with its memory.",
        .request = "SnapshotParams",
        .status = 202,
        .response = "Job"}},
      {{"POST", "/vms/{id}/snapshots/{tag}/restore", "restoreSnapshot", Access::Admin},
       {.tag = "vms", .description = "Returns a VM to one of its snapshots.", .status = 202, .response = "Job"}},
      {{"DELETE", "/vms/{id}/snapshots/{tag}", "deleteSnapshot", Access::Admin},
       {.tag = "vms", .description = "Deletes one snapshot of a VM.", .status = 202, .response = "Job"}},
      {{"GET", "/templates", "listTemplates", Access::User},
       {.tag = "templates", .description = "Lists the VM templates.", .response = "[Template]"}},
      {{"POST", "/templates", "createTemplate", Access::Admin, false, kTemplatesChanged},
       {.tag = "templates",
        .description = "Creates a VM template from VM creation settings.",
        .request = "TemplateRequest",
        .status = 201,
        .response = "Template"}},
      {{"GET", "/templates/{id}", "getTemplate", Access::User},
       {.tag = "templates", .description = "Returns one VM template.", .response = "Template"}},
      {{"PUT", "/templates/{id}", "updateTemplate", Access::Admin, false, kTemplatesChanged},
       {.tag = "templates",
        .description = "Replaces a VM template's name, description and settings.",
        .request = "TemplateRequest",
        .response = "Template"}},
      {{"POST", "/templates/{id}/instantiate", "instantiateTemplate", Access::Admin, false, kTemplatesChanged},
       {.tag = "templates",
        .description = "Creates a VM from a template with optional overrides. Call listTemplates first.",
        .request = "TemplateInstanceParams",
        .status = 202,
        .response = "Job"}},
      {{"DELETE", "/templates/{id}", "deleteTemplate", Access::Admin, false, kTemplatesChanged},
       {.tag = "templates", .description = "Deletes a VM template.", .status = 204}},
  };
  for (const auto& op : list) KILN_TRY(ops.add(op));
  return {};
}

void addCommands(cli::Command& root, cli::CLIConfig&) {
  using cli::ArgRule;
  cli::Command& vm = cli::joinGroup(root, "vm", "manage virtual machines");
  cli::Command& snap = cli::group(vm, "snapshot", "manage VM snapshots");
  bool& ram = snap.keep<bool>();
  cli::Command& create =
      cli::leaf(snap, "create REF TAG", "create a snapshot (include the live RAM state with --ram while running)",
                ArgRule::exact(2), cli::pending());
  create.boolFlag(&ram, "ram", 0, false, "include the live RAM state (running VMs only)");
  cli::leaf(snap, "list REF", "list a VM's snapshots", ArgRule::exact(1), cli::pending());
  cli::leaf(snap, "restore REF TAG", "restore a VM to a snapshot", ArgRule::exact(2), cli::pending());
  cli::leaf(snap, "rm REF TAG", "delete a VM snapshot", ArgRule::exact(2), cli::pending());
}

}  // namespace

const Module& module() {
  static const Module m{
      .name = "snapshots",
      .routes = registerRoutes,
      .commands = addCommands,
  };
  return m;
}

}  // namespace kiln::modules::snapshots
