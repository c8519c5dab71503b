// The network module's job actions: "network.create", "network.update",
// "network.apply" and "network.destroy".
#pragma once

#include <memory>

#include "core/error.h"
#include "net/networks.h"

namespace kiln::jobs {
class ActionTable;
}

namespace kiln::modules::network {

// Registers the actions over `networks`.
Status registerActions(jobs::ActionTable& table, std::shared_ptr<vnet::Networks> networks);

}  // namespace kiln::modules::network
