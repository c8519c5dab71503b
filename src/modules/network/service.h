// The network module's services: the host interfaces of this machine, the
// Engine's host networking (bridges made to exist before a VM uses them,
// every network applied at boot) and the network operations over an
// Engine's store, VMs and runtime.
#pragma once

#include <memory>

#include "engine/services.h"
#include "net/networks.h"
#include "platform/host.h"

namespace kiln::engine {
class Engine;
}
namespace kiln::vm {
struct PortWorkers;
}

namespace kiln::modules::network {

// This machine's interfaces (the backends keep no state: one serves all).
std::shared_ptr<host::Interfaces> systemHost();

// The port workers of bridge networks as the VM runtime uses them (one
// per native bridge, started on demand; see net/datapath.h).
std::shared_ptr<vm::PortWorkers> portWorkers(std::shared_ptr<host::Interfaces> host);

// Reconciliation over `host` as the Engine's HostNetworks.
std::shared_ptr<engine::HostNetworks> hostNetworks(std::shared_ptr<host::Interfaces> host);

// The network operations over the Engine's network store, its VMs (which
// run, which networks their interfaces use) and its runtime's port
// workers. `e` outlives the result.
vnet::Networks networksOf(engine::Engine& e, std::shared_ptr<host::Interfaces> host = systemHost());

}  // namespace kiln::modules::network
