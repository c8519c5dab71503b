#include "modules/hardware/module.h"

#include "api/docs.h"
#include "api/operations.h"
#include "cli/tree.h"
#include "model/types.h"

namespace kiln::modules::hardware {

namespace {

using api::Access;
namespace docs = api::docs;

Status registerRoutes(api::Operations& ops, const api::ResourceDeps&) {
  using docs::object;
  using model::VMManifest;
  // The fields a change shares with the manifest carry its rules.
  KILN_TRY(ops.addSchema(
      "UpdateHardwareParams",
      object("Hardware changes; left-out keys keep their values.",
             {{"name", docs::fieldOf<VMManifest>("name", {{"description", "New name."}})},
              {"autostart", docs::fieldOf<VMManifest>("autostart")},
              {"cpus", docs::fieldOf<VMManifest>("cpus")},
              {"memory_mib", docs::fieldOf<VMManifest>("memory_mib")},
              {"disk_size_gib",
               docs::fieldOf<VMManifest>("disk_size_gib",
                                         {{"description", "Boot disk size in GiB; never smaller."}, {"minimum", 1}})},
              {"tags", docs::fieldOf<VMManifest>("tags", {{"description", "Tags; an empty list clears them."}})}})));
  KILN_TRY(ops.addSchema("HostPowerRequest",
                         object("Host power options.", {{"force", docs::boolean("Skip the clean VM shutdown.")}})));
  // Not built yet: no handlers.
  const std::vector<api::Operation> list = {
      {{"PATCH", "/vms/{id}/hardware", "updateHardware", Access::Admin},
       {.tag = "vms",
        .description = "Changes a VM's name, CPUs, memory, boot disk size (growing only), tags or autostart. Left-out "
                       "keys keep their values.",
        .request = "UpdateHardwareParams",
        .status = 202,
        .response = "Job"}},
      {{"POST", "/host/poweroff", "powerOffHost", Access::Admin},
       {.tag = "host",
        .description = "Powers the host off. The connection ends; running VMs end with it unless stopped first.",
        .request = "HostPowerRequest",
        .requestOptional = true,
        .status = 202,
        .response = "Job"}},
      {{"POST", "/host/reboot", "rebootHost", Access::Admin},
       {.tag = "host",
        .description = "Reboots the host. The connection ends.",
        .request = "HostPowerRequest",
        .requestOptional = true,
        .status = 202,
        .response = "Job"}},
  };
  for (const auto& op : list) KILN_TRY(ops.add(op));
  ops.addGuidance("Host power actions end the connection.");
  return {};
}

void addCommands(cli::Command& root, cli::CLIConfig&) {
  cli::Command& vm = cli::joinGroup(root, "vm", "manage virtual machines");
  cli::leaf(vm, "rename REF NAME", "rename a VM (its uuid stays the same)", cli::ArgRule::exact(2), cli::pending());
}

}  // namespace

const Module& module() {
  static const Module m{
      .name = "hardware",
      .routes = registerRoutes,
      .commands = addCommands,
  };
  return m;
}

}  // namespace kiln::modules::hardware
