#include "modules/hardware/routes.h"

#include <optional>

#include "api/docs.h"
#include "api/errors.h"
#include "api/job_submit.h"
#include "api/json_io.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "model/types.h"
#include "modules/hardware/actions.h"
#include "modules/hardware/payloads.h"

namespace kiln::modules::hardware {

namespace {

using api::Access;
using api::Request;
using api::Response;
namespace docs = api::docs;

// A hardware change from a request body; nullopt when unreadable (unknown
// keys and values of the wrong type included).
std::optional<HardwareChange> changeFrom(const Request& req) {
  auto body = api::readJSON(req, {"name", "autostart", "cpus", "memory_mib", "disk_size_gib", "tags"});
  if (!body) return std::nullopt;
  auto c = HardwareChange::fromFields(jobs::Fields{{"hardware", jobs::Fields(*body)}});
  if (!c) return std::nullopt;
  return std::move(*c);
}

// The host power options; without a body, the defaults. nullopt when a
// body is there but unreadable.
std::optional<HostPower> powerFrom(const Request& req) {
  if (!req.hasBody()) return HostPower{};
  auto body = api::readJSON(req, {"force"});
  if (!body) return std::nullopt;
  auto p = HostPower::fromFields(jobs::Fields(*body));
  if (!p) return std::nullopt;
  return *p;
}

Status registerSchemas(api::Operations& ops) {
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
  return ops.addSchema("HostPowerRequest",
                       object("Host power options.", {{"force", docs::boolean("Skip the clean VM shutdown.")}}));
}

}  // namespace

Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps) {
  KILN_TRY(registerSchemas(ops));
  auto power = [&deps](std::string_view action) {
    return api::Handler([&deps, action](Request& req) {
      auto p = powerFrom(req);
      if (!p) return api::errorResponse(400, "invalid request");
      return api::submitJob(deps.queue.get(), req,
                            jobs::request(std::string(action), std::string(kHostTarget), *p));
    });
  };
  const std::vector<api::Operation> list = {
      {{"PATCH", "/vms/{id}/hardware", "updateHardware", Access::Admin},
       {.tag = "vms",
        .description = "Changes a VM's name, CPUs, memory, boot disk size (growing only), tags or autostart. Left-out "
                       "keys keep their values.",
        .request = "UpdateHardwareParams",
        .status = 202,
        .response = "Job"},
       [&deps](Request& req) {
         auto c = changeFrom(req);
         if (!c) return api::errorResponse(400, "invalid hardware settings");
         return api::submitJob(deps.queue.get(), req,
                               jobs::request(std::string(kUpdateHardware), req.decodedParam("id"), *c));
       }},
      {{"POST", "/host/poweroff", "powerOffHost", Access::Admin},
       {.tag = "host",
        .description = "Powers the host off once its running VMs are shut down (each given 90 s; force skips this "
                       "and they end with the host). The connection ends.",
        .request = "HostPowerRequest",
        .requestOptional = true,
        .status = 202,
        .response = "Job"},
       power(kPowerOff)},
      {{"POST", "/host/reboot", "rebootHost", Access::Admin},
       {.tag = "host",
        .description = "Reboots the host once its running VMs are shut down (each given 90 s; force skips this and "
                       "they end with the host). The connection ends.",
        .request = "HostPowerRequest",
        .requestOptional = true,
        .status = 202,
        .response = "Job"},
       power(kReboot)},
  };
  for (const auto& op : list) KILN_TRY(ops.add(op));
  ops.addGuidance("Host power actions end the connection.");
  return {};
}

}  // namespace kiln::modules::hardware
