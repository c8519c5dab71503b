// The network module's job actions: "network.create", "network.update",
// "network.apply" and "network.destroy", and the VM interface changes
// "vm.interface.add", "vm.interface.update" and "vm.interface.remove".
#pragma once

#include <memory>

#include "core/error.h"
#include "net/networks.h"

namespace kiln::jobs {
class ActionTable;
}
namespace kiln::engine {
class Engine;
}

namespace kiln::modules::network {

// Registers the actions over `networks` and `engine` (which outlives the
// table).
Status registerActions(jobs::ActionTable& table, std::shared_ptr<vnet::Networks> networks, engine::Engine& engine);

}  // namespace kiln::modules::network
