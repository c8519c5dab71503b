// The resource routes the engine can already serve: VMs (listing, status,
// creation and power), their preview image, guest setup and guest agent
// details, jobs, the image catalog and host facts. Host power answers 501
// until its module exists: no client is told that work was accepted which
// cannot run.
//
// Read-only routes ask the Engine and answer at once; changing routes build
// a job payload and queue it (202 with the pending job, 503 without a job
// queue): the job, not the route, reports the Engine's verdict.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/http.h"
#include "api/server.h"

namespace kiln::engine {
class Engine;
}
namespace kiln::jobs {
class Service;
}
namespace kiln::auth {
class Accounts;
}

namespace kiln::api {

// What the resource handlers work with. Every member must outlive the
// handlers built from it.
struct ResourceDeps {
  engine::Engine* engine = nullptr;
  const jobs::Service* jobService = nullptr;    // job reads; absent: 503 / 404
  std::shared_ptr<JobQueue> queue;              // job submission; absent: 503
  std::shared_ptr<const auth::Accounts> accounts;  // the caller's SSH keys
};

// GET /api/vms: every VM with its live state.
Response listVMs(const ResourceDeps& deps, Request& req);
// GET /api/vms/{id}: one VM by id or name (404 when it cannot be resolved).
Response getVM(const ResourceDeps& deps, Request& req);
// POST /api/vms: queues "vm.create" with the caller's SSH keys.
Response createVM(const ResourceDeps& deps, Request& req);
// POST /api/vms/{id}/start|stop|shutdown and DELETE /api/vms/{id}.
Response startVM(const ResourceDeps& deps, Request& req);
Response stopVM(const ResourceDeps& deps, Request& req);
Response shutdownVM(const ResourceDeps& deps, Request& req);
Response deleteVM(const ResourceDeps& deps, Request& req);
// POST /api/vms/{id}/reboot with an optional {"force"} body.
Response rebootVM(const ResourceDeps& deps, Request& req);
// GET /api/vms/{id}/preview: the last screenshot as PNG, with conditional
// request support.
Response previewVM(const ResourceDeps& deps, Request& req);
// GET /api/vms/{id}/guest-agent: {"available":true, ...details} from the
// VM's guest agent, {"available":false} when the agent does not answer.
Response vmGuestAgent(const ResourceDeps& deps, Request& req);
// GET and PATCH /api/vms/{id}/guest-setup (the change is a job).
Response getGuestSetup(const ResourceDeps& deps, Request& req);
Response updateGuestSetup(const ResourceDeps& deps, Request& req);
// GET /api/jobs (one page of public jobs) and GET /api/jobs/{id}.
Response listJobs(const ResourceDeps& deps, Request& req);
Response getJob(const ResourceDeps& deps, Request& req);
// GET /api/catalog, POST /api/catalog/{id}/download (a job) and
// DELETE /api/catalog/{id}.
Response listCatalog(const ResourceDeps& deps, Request& req);
Response downloadCatalogImage(const ResourceDeps& deps, Request& req);
Response deleteCatalogImage(const ResourceDeps& deps, Request& req);
// GET /api/host: {"cpus", "memory_bytes"}.
Response hostInfo(const ResourceDeps& deps, Request& req);

// The handlers of VMs, the catalog and the host by operation id, ready for
// ServerOptions::handlers (the VM module registers them).
std::map<std::string, Handler, std::less<>> resourceHandlers(ResourceDeps deps);
// listJobs and getJob.
std::map<std::string, Handler, std::less<>> jobHandlers(ResourceDeps deps);

}  // namespace kiln::api
