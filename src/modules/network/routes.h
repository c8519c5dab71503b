// The network module's API handlers: listNetworks, createNetwork,
// updateNetwork, applyNetwork, destroyNetwork and listInterfaces; the VM
// interface changes addVMInterface, updateVMInterface and
// removeVMInterface, and suggestMAC. Reads answer at once; changes queue a
// job.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "api/http.h"
#include "net/networks.h"

namespace kiln::api {
struct ResourceDeps;
}

namespace kiln::modules::network {

// The handlers by operation ID over the network operations of
// `deps.engine` (made on first use: a server built only for its document
// has no Engine); `deps` outlives them.
std::map<std::string, api::Handler, std::less<>> handlers(const api::ResourceDeps& deps);

}  // namespace kiln::modules::network
