// The hardware module's API: updateHardware (a VM's hardware change),
// powerOffHost and rebootHost, each queuing its job once the body reads.
#pragma once

#include "core/error.h"

namespace kiln::api {
class Operations;
struct ResourceDeps;
}  // namespace kiln::api

namespace kiln::modules::hardware {

// The operations with their documentation and handlers over `deps` (which
// outlives them).
Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps);

}  // namespace kiln::modules::hardware
