// The storage module's job actions: the disk changes "vm.disk.add",
// "vm.disk.grow", "vm.disk.remove", "vm.disk.wipe" and "vm.disk.replace".
#pragma once

#include "core/error.h"

namespace kiln::jobs {
class ActionTable;
}
namespace kiln::engine {
class Engine;
}

namespace kiln::modules::storage {

// Registers the actions over `engine` (which outlives the table).
Status registerActions(jobs::ActionTable& table, engine::Engine& engine);

}  // namespace kiln::modules::storage
