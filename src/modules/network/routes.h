// The network module's API handlers: listNetworks, createNetwork,
// updateNetwork, applyNetwork, destroyNetwork and listInterfaces; the VM
// interface changes addVMInterface, updateVMInterface and
// removeVMInterface, and suggestMAC. Reads answer at once; changes queue a
// job.
#pragma once

#include "core/error.h"

namespace kiln::api {
class Domains;
class Operations;
struct ResourceDeps;
}  // namespace kiln::api

namespace kiln::modules::network {

// The operations with their documentation and handlers over the network
// operations of `deps.engine` (made on first use: a server built only for
// its document has no Engine); `deps` outlives them. (A VM interface's
// settings are the VM module's InterfaceParams schema.)
Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps);
// "networks" and "interfaces": the lists those routes answer.
Status registerDomains(api::Domains& domains, const api::ResourceDeps& deps);

}  // namespace kiln::modules::network
