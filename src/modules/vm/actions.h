// The job actions of VMs, the image catalog and boot reconciliation.
#pragma once

#include <string_view>

#include "core/error.h"

namespace kiln::engine {
class Engine;
}
namespace kiln::jobs {
class ActionTable;
}

namespace kiln::modules::vm {

inline constexpr std::string_view kCreate = "vm.create";
inline constexpr std::string_view kStart = "vm.start";
inline constexpr std::string_view kScreenshot = "vm.screenshot";
inline constexpr std::string_view kBootReconcile = "boot.reconcile";

// Registers every action; `engine` outlives the table.
Status registerActions(jobs::ActionTable& table, engine::Engine& engine);

}  // namespace kiln::modules::vm
