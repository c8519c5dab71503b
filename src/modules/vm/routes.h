// The VM module's API: VMs (listing, status, creation and power), their
// preview image, guest setup and guest agent details, their serial console
// and display streams, and the image catalog; with their documentation and
// the "vms" and "catalog" domains of the event hub.
//
// Read-only routes ask the Engine and answer at once; changing routes build
// a job payload, run the checks the job will run on it (400 in their
// words) and queue it (202 with the pending job, 503 without a job queue):
// what needs the Engine's state, the job reports.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "api/http.h"
#include "core/error.h"

namespace kiln::api {
class Domains;
class Operations;
struct ResourceDeps;
}  // namespace kiln::api
namespace kiln::engine {
struct CreateVMParams;
}

namespace kiln::modules::vm {

// The operations with their handlers over `deps` (which outlives them).
Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps);
// "vms" (which also announces "guest-agent:<id>" for every VM at most every
// 15 s) and "catalog".
Status registerDomains(api::Domains& domains, const api::ResourceDeps& deps);

// GET /api/vms/{id}/guest-agent: {"available":true, ...details} from the
// VM's guest agent, {"available":false} when the agent does not answer.
api::Response vmGuestAgent(const api::ResourceDeps& deps, api::Request& req);

// A VM creation request from the JSON object of a request body: unknown
// keys at any level ("unknown field \"x\""), a guest setup its record
// refuses and fields of the wrong type fail with the reading error's text.
// Nothing else is checked (CheckCreateVMParams does that).
Result<engine::CreateVMParams> readCreateVMParams(const nlohmann::json& body);

// The console and display bridges (streams.cpp).
api::Handler consoleStream(const api::ResourceDeps& deps, bool display);

}  // namespace kiln::modules::vm
