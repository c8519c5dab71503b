// The snapshot job actions: "vm.snapshot.create", "vm.snapshot.restore" and
// "vm.snapshot.delete".
#pragma once

#include "core/error.h"

namespace kiln::jobs {
class ActionTable;
}
namespace kiln::engine {
class Engine;
}

namespace kiln::modules::snapshots {

// Registers the actions over `engine` (which outlives the table).
Status registerActions(jobs::ActionTable& table, engine::Engine& engine);

}  // namespace kiln::modules::snapshots
