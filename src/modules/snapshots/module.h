// The snapshots module: VM snapshots with and without memory (taken,
// listed, restored, deleted; `kiln vm snapshot`) and VM templates (the
// starter templates seeded on a fresh data directory among them), with
// their job actions, API operations and the "templates" domain.
#pragma once

#include "modules/module.h"

namespace kiln::modules::snapshots {

// The environment variable from which the daemon takes the starter
// templates' initial guest password when it seeds them.
inline constexpr const char* kGuestPasswordEnv = "KILN_GUEST_PASSWORD";

const Module& module();

}  // namespace kiln::modules::snapshots
