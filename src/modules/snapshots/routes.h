// The snapshot module's API: a VM's snapshots (listed at once; taken,
// restored and deleted through jobs) and the VM templates (read and changed
// at once; a VM made from one through a "vm.create" job), with their
// documentation and the "templates" domain of the event hub.
#pragma once

#include "core/error.h"

namespace kiln::api {
class Domains;
class Operations;
struct ResourceDeps;
}  // namespace kiln::api

namespace kiln::modules::snapshots {

// The operations with their documentation and handlers over `deps` (looked
// at when a handler runs; `deps` outlives them). The VM module's schemas
// (CreateVMParams) must be registered already.
Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps);
// "templates": the whole template list.
Status registerDomains(api::Domains& domains, const api::ResourceDeps& deps);

}  // namespace kiln::modules::snapshots
